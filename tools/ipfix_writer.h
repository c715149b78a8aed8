// IPFIX (version 10) and NetFlow v9 message writer for the traffic generator
// and for tests.
//
// IpfixWriter builds one message at a time into a caller's buffer: a header
// (16 bytes for IPFIX, 20 for NetFlow v9), optionally a template set
// announcing both templates, then data sets. With a sampling rate above 1 the
// template set is followed by an options template and one options data record
// that announce the rate for the observation domain: IPFIX sends
// samplingPacketInterval (305) 1 and samplingPacketSpace (306) rate - 1,
// scoped by observationDomainId (149); NetFlow v9 sends SAMPLING_INTERVAL
// (34) scoped to the system. The records themselves are written as given.
// Every record carries the ten elements the collector maps, in this order:
//
//   octetDeltaCount (1, 8 bytes)     packetDeltaCount (2, 8 bytes)
//   protocolIdentifier (4, 1 byte)   tcpControlBits (6, 1 byte)
//   sourceTransportPort (7, 2 bytes) sourceIPv4Address (8, 4) | sourceIPv6Address (27, 16)
//   destinationTransportPort (11, 2) destinationIPv4Address (12, 4) | destinationIPv6Address (28,
//   16)
//
// IPv4 flows use template 256 (30-byte records), IPv6 flows template 257
// (54-byte records); consecutive flows of one family share a data set. The
// sequence number of an IPFIX message counts the data records of the earlier
// messages, that of a v9 packet the earlier packets, as exporters do; a v9
// header's Count is the records (templates included) of its packet. Nothing
// is allocated per record.
// Not thread-safe: one writer per sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ip.h"

namespace velmora::tools {

// One flow as written to the wire.
struct FlowSpec {
  IpAddr Src;
  IpAddr Dst;
  uint8_t Proto = 0;
  uint16_t SPort = 0;
  uint16_t DPort = 0;
  uint64_t Pkts = 0;
  uint64_t Bytes = 0;
  uint8_t TCPFlags = 0;
};

inline constexpr uint16_t kTemplateIdV4 = 256;
inline constexpr uint16_t kTemplateIdV6 = 257;
inline constexpr uint16_t kTemplateIdSampling = 258;
inline constexpr size_t kMessageHeaderLen = 16;
inline constexpr size_t kV9HeaderLen = 20;
inline constexpr size_t kSetHeaderLen = 4;
inline constexpr size_t kRecordLenV4 = 30;
inline constexpr size_t kRecordLenV6 = 54;
// A template set holding both templates (8 fields each).
inline constexpr size_t kTemplateSetLen = kSetHeaderLen + 2 * (4 + 8 * 4);
// The largest message a UDP datagram can carry.
inline constexpr size_t kMaxMessageLen = 65507;

// How messages are written: the protocol version (10 or 9) and the sampling
// rate announced (1: none).
struct ExportFormat {
  uint16_t version = 10;
  uint32_t samplingRate = 1;
};
// The options template set and options data set that announce a rate.
constexpr size_t SamplingSetsLen(uint16_t version) {
  return version == 9 ? kSetHeaderLen + 6 + 2 * 4 + kSetHeaderLen + 8
                      : kSetHeaderLen + 6 + 3 * 4 + kSetHeaderLen + 12;
}

// Bytes a message with the template set and n records of one family needs.
constexpr size_t MessageLen(size_t n, bool v6, ExportFormat f = {}) {
  return (f.version == 9 ? kV9HeaderLen : kMessageHeaderLen) + kTemplateSetLen +
         (f.samplingRate > 1 ? SamplingSetsLen(f.version) : 0) + kSetHeaderLen +
         n * (v6 ? kRecordLenV6 : kRecordLenV4);
}

class IpfixWriter {
 public:
  // obs_domain is the IPFIX Observation Domain ID or the v9 Source ID.
  explicit IpfixWriter(uint32_t obs_domain, ExportFormat format = {})
      : domain_(obs_domain), format_(format) {}

  // Starts a new message in buf (dropping any unfinished one); buf must stay
  // valid until Finish, and a batch of messages may each use their own buffer.
  // Nothing fits into a buffer shorter than the 16-byte header.
  void Begin(std::span<uint8_t> buf, uint32_t export_time);
  // Appends the template set (and the sampling announcement); false when it
  // does not fit.
  bool AddTemplates();
  // Appends one data record; false when it does not fit in the buffer or the
  // flow's addresses are not both IPv4 or both IPv6.
  bool Add(const FlowSpec& f);
  // Data records in the current message.
  size_t records() const { return records_; }
  // Completes the lengths of the message and returns its bytes (a view into the
  // buffer given to Begin); empty when no message was begun. The records count toward the next
  // message's sequence number.
  std::span<const uint8_t> Finish();

 private:
  void closeSet();

  std::span<uint8_t> buf_;
  uint32_t domain_;
  ExportFormat format_;
  uint32_t sequence_ = 0;     // IPFIX: data records in earlier messages; v9: earlier packets
  uint32_t templates_ = 0;    // template and options records in the current message
  uint32_t firstExport_ = 0;  // v9: the export time of the first message (uptime 0)
  bool begun_ = false;
  size_t len_ = 0;
  size_t setStart_ = 0;  // offset of the open data set's header, 0 when none
  uint16_t setId_ = 0;
  size_t records_ = 0;
};

}  // namespace velmora::tools
