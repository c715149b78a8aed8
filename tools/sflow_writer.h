// sFlow version 5 datagram writer for the traffic generator and for tests.
//
// SflowWriter builds one datagram at a time into a caller's buffer: the
// datagram header (agent address, sub-agent 0, a sequence number counting the
// earlier datagrams, the uptime given), then one standard flow sample per flow
// added. A flow sample stands for one sampled packet: a raw packet header
// record holding an Ethernet frame's first bytes (Ethernet, IPv4 or IPv6,
// and a TCP header with the flow's flags, a UDP header, an ICMP type and code
// taken from the destination port, or nothing for other protocols), of frame
// length Bytes / Pkts (the flow's mean packet size, at least 64 and at least
// the headers written plus a frame check sequence), at the
// writer's sampling rate. Sample sequence numbers and the sample pool count
// on across datagrams, as an agent's do. Nothing is allocated.
// Not thread-safe: one writer per sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ip.h"
#include "ipfix_writer.h"

namespace velmora::tools {

inline constexpr size_t kSflowHeaderLenV4Agent = 28;
// A flow sample with its raw packet header record: sample header (8),
// flow sample fields (32), record header (8), raw header fields (16), and
// the frame's first bytes: Ethernet (14), IPv4 (20) or IPv6 (40) and TCP (20),
// padded to a word.
inline constexpr size_t kSflowSampleLenV4 = 8 + 32 + 8 + 16 + 56;
inline constexpr size_t kSflowSampleLenV6 = 8 + 32 + 8 + 16 + 76;

// Bytes a datagram of n flows of one family needs (agent address IPv4 or IPv6).
constexpr size_t SflowDatagramLen(size_t n, bool v6, bool v6Agent = false) {
  return kSflowHeaderLenV4Agent + (v6Agent ? 12 : 0) +
         n * (v6 ? kSflowSampleLenV6 : kSflowSampleLenV4);
}

class SflowWriter {
 public:
  // agent: the agent address written in every datagram (IPv4 or IPv6);
  // samplingRate: the rate written in every sample (at least 1).
  SflowWriter(const IpAddr& agent, uint32_t samplingRate);

  // Starts a new datagram in buf (dropping any unfinished one); buf must stay
  // valid until Finish.
  void Begin(std::span<uint8_t> buf, uint32_t uptimeMs);
  // Appends one flow sample; false when it does not fit or the flow's
  // addresses are not both IPv4 or both IPv6.
  bool Add(const FlowSpec& f);
  size_t samples() const { return samples_; }
  // Completes the datagram and returns its bytes (a view into the buffer given
  // to Begin); empty when none was begun.
  std::span<const uint8_t> Finish();

 private:
  IpAddr agent_;
  uint32_t rate_;
  std::span<uint8_t> buf_;
  size_t len_ = 0;
  size_t countAt_ = 0;  // offset of the header's sample count
  uint32_t samples_ = 0;
  uint32_t datagramSeq_ = 0;
  uint32_t sampleSeq_ = 0;
  bool begun_ = false;
};

}  // namespace velmora::tools
