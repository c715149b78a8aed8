// IPFIX (version 10) message decoder.
//
// A Decoder turns one IPFIX message, received from a known exporter, into
// FlowRecord values. It remembers the templates each exporter announced, per
// (exporter name, observation domain, template id); templates never expire.
// Only a fixed subset of the protocol is read: template sets and data sets;
// options template sets and other set ids are skipped, variable-length fields
// are not supported, and ten Information Elements are mapped (octets, packets,
// protocol, TCP flags, ports, IPv4/IPv6 addresses); other fields are stepped over.
//
// Thread-safety: DecodeMessage may be called concurrently on one Decoder. A
// mutex guards only the template map; stored templates are immutable and shared,
// so a data set's lookup copies no field list and records are decoded unlocked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "ipfix/flow_record.h"

namespace velmora::ipfix {

// Why a datagram, or a data set in it, gave no records. A datagram that fails
// to decode is dropped whole for one of the first four reasons; a data set is
// skipped, the rest of its datagram decoded, for one of the last two.
enum class Fault : uint8_t {
  kShortMessage,      // shorter than a message header
  kBadVersion,        // not IPFIX version 10
  kBadMessageLength,  // the header's length exceeds the datagram
  kBadSetLength,      // a set's length runs past the message or below a set header
  kUnknownTemplate,   // a data set whose template was not announced (yet)
  kVariableLength,    // a data set whose template has variable-length fields
};
inline constexpr size_t kFaults = 6;

// The fault's name as operators see it ("short-message", "bad-version",
// "bad-message-length", "bad-set-length", "unknown-template",
// "variable-length").
std::string_view FaultName(Fault f);

class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one whole datagram from the exporter named `sender` and replaces
  // the contents of `out` with its records (capacity is kept, so a caller that
  // reuses `out` allocates nothing once it has grown). Every record's Sender
  // views `sender`, which must outlive the records.
  //
  // Errors: "short message (%d bytes)", "unsupported version %d",
  // "message length %d exceeds datagram %d" (out empty), and
  // "bad set length %d at offset %d", in which case `out` holds the records of
  // the sets before the faulty one. Unknown templates, variable-length fields and
  // unsupported set ids yield no records and no error.
  Status DecodeMessage(std::string_view sender, std::span<const uint8_t> message,
                       std::vector<FlowRecord>& out);

  // What Decode found besides the records: DecodeMessage's status, the fault
  // behind a failure, and the data sets skipped in a datagram that decoded.
  struct Report {
    Status status;
    Fault fault = Fault::kShortMessage;  // meaningful only when status failed
    uint32_t unknownTemplateSets = 0;
    uint32_t variableLengthSets = 0;
  };
  // As DecodeMessage, and tells why records were lost.
  Report Decode(std::string_view sender, std::span<const uint8_t> message,
                std::vector<FlowRecord>& out);

  // The records and the error of one message, for callers that do not reuse a
  // vector. `records` may be non-empty together with `err` (bad set length).
  struct Decoded {
    std::vector<FlowRecord> records;
    std::optional<Error> err;
  };
  Decoded DecodeMessage(std::string_view sender, std::span<const uint8_t> message);

 private:
  // One field of a template, in template order. `ie` has the enterprise bit
  // cleared; a length of 65535 announces a variable-length field.
  struct templateField {
    uint16_t ie;
    uint16_t length;
  };
  // A mapped field: where it sits in a record and what it fills.
  struct fieldOp {
    uint32_t offset;
    uint16_t length;
    uint8_t target;
  };
  // A stored template: its fields as announced plus what decoding needs.
  // Immutable once stored; replaced as a whole.
  struct storedTemplate {
    std::vector<templateField> fields;
    std::vector<fieldOp> ops;  // mapped fields only, in template order
    size_t recordLen = 0;
    bool variable = false;  // some field has length 65535
  };
  struct templateKey {
    std::string sender;
    uint32_t obsDomain;
    uint16_t id;
  };
  struct templateKeyView {
    std::string_view sender;
    uint32_t obsDomain;
    uint16_t id;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(const templateKey& k) const { return (*this)(view(k)); }
    size_t operator()(const templateKeyView& k) const;
  };
  struct keyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).id == view(b).id && view(a).obsDomain == view(b).obsDomain &&
             view(a).sender == view(b).sender;
    }
  };
  static templateKeyView view(const templateKey& k) { return {k.sender, k.obsDomain, k.id}; }
  static templateKeyView view(const templateKeyView& k) { return k; }

  void parseTemplateSet(std::string_view sender, uint32_t obsDomain, std::span<const uint8_t> body);
  // Appends the set's records to out; gives what lost them when it yields
  // none for want of a usable template.
  std::optional<Fault> parseDataSet(std::string_view sender, uint32_t obsDomain, uint16_t setId,
                                    std::span<const uint8_t> body,
                                    std::chrono::sys_seconds exportTime,
                                    std::vector<FlowRecord>& out);
  static void decodeRecord(std::string_view sender, std::chrono::sys_seconds exportTime,
                           const storedTemplate& t, const uint8_t* record, FlowRecord& r);

  std::mutex mu_;
  absl::flat_hash_map<templateKey, std::shared_ptr<const storedTemplate>, keyHash, keyEq>
      templates_;  // guarded by mu_
};

// A decoder with an empty template map.
std::unique_ptr<Decoder> NewDecoder();

// Reads an unsigned big-endian number of any length; bytes beyond the last
// eight shift out at the top. An empty field reads as 0.
uint64_t uintN(std::span<const uint8_t> b);

}  // namespace velmora::ipfix
