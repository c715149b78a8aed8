// Flow export decoder: IPFIX (version 10, RFC 7011) and NetFlow version 9
// (RFC 3954) messages.
//
// A Decoder turns one message, received from a known exporter, into
// FlowRecord values. It remembers the templates each exporter announced, per
// (exporter name, observation domain, template id); templates never expire.
// A NetFlow v9 Source ID plays the part of the observation domain, and both
// versions share one template space per exporter. Template sets, options
// template sets and data sets are read; other set ids are skipped. Ten
// Information Elements are mapped (octets, packets, protocol, TCP flags,
// ports, IPv4/IPv6 addresses); other fields, variable-length ones included,
// are stepped over.
//
// Sampling: every record carries the sampling rate that applies to it. A
// data record that carries samplingInterval (34), samplerRandomInterval (50)
// or samplingPacketInterval (305) with samplingPacketSpace (306) brings its
// own rate. Otherwise a record that carries samplerId (48; NetFlow v9's
// FLOW_SAMPLER_ID) or selectorId (302) takes the rate its sampler was
// announced with: options data records that hold one of those ids (IPFIX: as
// a scope or an option field; v9: as an option field) and a rate build a map
// per exporter and observation domain. Otherwise, and for a sampler id not
// (yet) in the map (counted in Report::unknownSamplerRecords), the rate the
// exporter last announced for the observation domain in any options data
// record with a rate applies; otherwise 1. Options data records yield no flows.
//
// Templates: an IPFIX template record with field count 0 withdraws that
// template; template id 2 in a template set (3 in an options template set)
// withdraws all of the domain's templates (options templates). Forget drops
// everything learned from one exporter's domain, for when it restarted.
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
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "ipfix/flow_record.h"

namespace velmora::ipfix {

// Why a datagram, or a data set in it, gave (some) records up. A datagram that
// fails to decode is dropped whole for one of the first four reasons; a data
// set is skipped (unknown template) or cut short (bad field length), the rest
// of its datagram decoded, for one of the last two.
enum class Fault : uint8_t {
  kShortMessage,      // shorter than a message header
  kBadVersion,        // neither IPFIX (10) nor NetFlow v9
  kBadMessageLength,  // the header's length exceeds the datagram
  kBadSetLength,      // a set's length runs past the message or below a set header
  kUnknownTemplate,   // a data set whose template was not announced (yet)
  kBadFieldLength,    // a record's variable-length field runs past its set
};
inline constexpr size_t kFaults = 6;

// The fault's name as operators see it ("short-message", "bad-version",
// "bad-message-length", "bad-set-length", "unknown-template",
// "bad-field-length").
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
  // Errors: "short message (%d bytes)" (below 16 bytes, or 20 for version 9),
  // "unsupported version %d", "message length %d exceeds datagram %d" (out
  // empty), and "bad set length %d at offset %d", in which case `out` holds the
  // records of the sets before the faulty one. Unknown templates and
  // unsupported set ids yield no records and no error; a variable-length field
  // that runs past its set ends that set (its earlier records are kept) without
  // an error.
  Status DecodeMessage(std::string_view sender, std::span<const uint8_t> message,
                       std::vector<FlowRecord>& out);

  // What Decode found besides the records: DecodeMessage's status, the fault
  // behind a failure, and the data sets skipped in a datagram that decoded.
  struct Report {
    Status status;
    Fault fault = Fault::kShortMessage;  // meaningful only when status failed
    uint32_t unknownTemplateSets = 0;
    uint32_t badFieldLengthSets = 0;
    // Data records the message held, options data records included, as far
    // as their templates were known (IPFIX sequence numbers count them).
    uint32_t dataRecords = 0;
    // Flow records whose sampler or selector id had no announced rate.
    uint32_t unknownSamplerRecords = 0;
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

  // Drops the templates and the sampler map learned from `sender` for one
  // observation domain (v9: source id); the rate announced for the domain is
  // kept until the exporter announces another.
  void Forget(std::string_view sender, uint32_t obsDomain);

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
    // Fixed-length templates: the mapped fields only, in template order.
    std::vector<fieldOp> ops;
    // Variable-length templates: the target of every field (kNoTarget when
    // unmapped), in template order.
    std::vector<uint8_t> targets;
    size_t recordLen = 0;   // fixed-length templates; the least length otherwise
    bool variable = false;  // some field has length 65535 (IPFIX only)
    bool options = false;   // an options template: its records are no flows
    bool sampling = false;  // some mapped field carries a sampling rate
    bool timed = false;     // some mapped field carries a start or end time
    bool sampler = false;   // some mapped field carries a sampler or selector id
  };
  // A sampler's key: which element named it (48 or 302) and its id.
  using samplerKey = std::pair<uint16_t, uint64_t>;
  // The rates of one domain's samplers. Immutable once stored; replaced as a whole.
  using samplerMap = absl::flat_hash_map<samplerKey, uint32_t>;
  // What decoding one data set needs besides its template.
  struct recordContext {
    std::string_view sender;
    std::chrono::sys_seconds exportTime;
    uint32_t rate;               // the domain's announced rate, else 1
    const samplerMap* samplers;  // the domain's samplers; null when none
    uint32_t* unknownSamplers;   // counts records whose sampler is not in samplers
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

  // The wire forms of template sets.
  enum class templateForm : uint8_t { kIpfix, kIpfixOptions, kV9, kV9Options };

  Report decodeV10(std::string_view sender, std::span<const uint8_t> message,
                   std::vector<FlowRecord>& out);
  Report decodeV9(std::string_view sender, std::span<const uint8_t> message,
                  std::vector<FlowRecord>& out);
  // The walk over the sets from offset `first` to the end of `message`,
  // shared by both versions (their set ids differ below 256).
  void walkSets(std::string_view sender, uint32_t obsDomain, std::chrono::sys_seconds exportTime,
                std::span<const uint8_t> message, size_t first, bool v9,
                std::vector<FlowRecord>& out, Report& r);
  void parseTemplateSet(std::string_view sender, uint32_t obsDomain, std::span<const uint8_t> body,
                        templateForm form);
  void storeTemplate(std::string_view sender, uint32_t obsDomain, uint16_t id,
                     std::shared_ptr<storedTemplate> t);
  // Withdraws template id, or with all set every template of the kind
  // (options or not) of the domain.
  void withdrawTemplate(std::string_view sender, uint32_t obsDomain, uint16_t id, bool all,
                        bool options);
  // Appends the set's records to out (options data sets teach sampling rates
  // instead) and counts them in r; gives what lost records.
  std::optional<Fault> parseDataSet(std::string_view sender, uint32_t obsDomain, uint16_t setId,
                                    std::span<const uint8_t> body,
                                    std::chrono::sys_seconds exportTime,
                                    std::vector<FlowRecord>& out, Report& r);
  // A data set of a variable-length template; kBadFieldLength when a field ran past the set.
  static std::optional<Fault> parseVariableDataSet(const recordContext& ctx,
                                                   const storedTemplate& t,
                                                   std::span<const uint8_t> body,
                                                   std::vector<FlowRecord>& out);
  // An options data set: learns the sampling rates its records announce;
  // counts its records in `records`.
  std::optional<Fault> parseOptionsDataSet(std::string_view sender, uint32_t obsDomain,
                                           const storedTemplate& t, std::span<const uint8_t> body,
                                           uint32_t& records);
  // Fills one record of a fixed-length template without sampling fields or
  // sampler ids (the hot path), or of one with them.
  static void decodeRecord(std::string_view sender, std::chrono::sys_seconds exportTime,
                           uint32_t rate, const storedTemplate& t, const uint8_t* record,
                           FlowRecord& r);
  static void decodeSampledRecord(const recordContext& ctx, const storedTemplate& t,
                                  const uint8_t* record, FlowRecord& r);

  std::mutex mu_;
  absl::flat_hash_map<templateKey, std::shared_ptr<const storedTemplate>, keyHash, keyEq>
      templates_;  // guarded by mu_
  // The sampling rate each exporter last announced per observation domain
  // (the key's id is 0); guarded by mu_.
  absl::flat_hash_map<templateKey, uint32_t, keyHash, keyEq> rates_;
  // The sampler map of each exporter and observation domain (the key's id is
  // 0); guarded by mu_, the maps themselves immutable and shared.
  absl::flat_hash_map<templateKey, std::shared_ptr<const samplerMap>, keyHash, keyEq> samplers_;
};

// The header fields of a message that exporter health needs.
struct MessageHeader {
  uint16_t version = 0;   // 10 or 9
  uint32_t domain = 0;    // observation domain (v9: source id)
  uint32_t sequence = 0;  // IPFIX: data records sent before; v9: packets sent before
  uint32_t uptimeMs = 0;  // v9 only: the exporter's system uptime
};
// The header of an IPFIX or v9 message; nothing for a datagram too short for
// its header or of another version.
std::optional<MessageHeader> PeekHeader(std::span<const uint8_t> message);

// A decoder with an empty template map.
std::unique_ptr<Decoder> NewDecoder();

// Reads an unsigned big-endian number of any length; bytes beyond the last
// eight shift out at the top. An empty field reads as 0.
uint64_t uintN(std::span<const uint8_t> b);

}  // namespace velmora::ipfix
