// sFlow version 5 datagram decoder.
//
// Decode turns one datagram, received from a known agent, into FlowRecord
// values: one record per flow sample (standard and expanded forms), for one
// sampled packet of the sample's frame length. The record's fields come from
// the sample's first raw packet header record that gives addresses (see
// packet_header.h), else from its first sampled IPv4 or sampled IPv6 record;
// other flow records (extended switch, router, gateway, user ... data) are
// stepped over. Counter samples are skipped and counted; samples of other
// formats and of other enterprises are skipped.
//
// Sampling: every record carries its sample's sampling rate (1 when the agent
// gave 0) with Pkts 1 and Bytes the sampled frame's length; the packets and
// bytes it stands for are these multiplied by the rate, as for IPFIX.
// Timestamps: sFlow carries only the agent's uptime, so every record has the
// arrival time the caller gives.
//
// Faults: a malformed part ends only itself and what cannot be located after
// it, and is counted by reason. A datagram whose header cannot be read gives
// nothing; a sample whose length runs past the datagram ends the datagram (the
// samples before it are kept); a flow record whose length runs past its sample
// ends that sample (a record already read is still used); a raw packet header
// or sampled IP record that is malformed ends only itself.
//
// Thread-safety: a pure function; nothing is allocated once `out` has grown
// to a datagram's samples.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "ipfix/flow_record.h"

namespace velmora::sflow {

using ipfix::FlowRecord;

enum class Fault : uint8_t {
  kShortDatagram,      // shorter than its header
  kBadVersion,         // not version 5
  kBadAgentAddress,    // an agent address type neither IPv4 (1) nor IPv6 (2)
  kBadSampleLength,    // a sample runs past the datagram, or the datagram ends before its samples
  kBadRecordLength,    // a flow record runs past its sample, or a sample ends before its records
  kBadPacketHeader,    // a raw packet header record that is malformed or cut before the addresses
  kBadSampledIp,       // a sampled IPv4 or IPv6 record of the wrong length
  kUnsupportedHeader,  // a raw packet header of a protocol not read (neither Ethernet nor IP)
};
inline constexpr size_t kFaults = 8;

// The fault's name as operators see it ("short-datagram", "bad-version",
// "bad-agent-address", "bad-sample-length", "bad-record-length",
// "bad-packet-header", "bad-sampled-ip", "unsupported-header").
std::string_view FaultName(Fault f);

// The datagram header: what tells an agent's health (its sequence numbers
// and uptime, per agent address and sub-agent).
struct DatagramHeader {
  IpAddr Agent;
  uint32_t SubAgent = 0;
  uint32_t Sequence = 0;
  uint32_t UptimeMs = 0;
  uint32_t Samples = 0;  // as the header counts them
};

// What a datagram gave besides its records.
struct Report {
  bool headerRead = false;  // false: nothing was decoded (faults tells why)
  DatagramHeader header;    // when headerRead
  uint32_t flowSamples = 0;
  uint32_t counterSamples = 0;
  std::array<uint32_t, kFaults> faults{};  // by Fault
};

// Decodes one datagram from the agent named `sender` and replaces the
// contents of `out` with its records (capacity is kept). Every record's Sender
// views `sender`, which must outlive the records, and its TS is `arrival`.
Report Decode(std::string_view sender, std::chrono::sys_seconds arrival,
              std::span<const uint8_t> datagram, std::vector<FlowRecord>& out);

}  // namespace velmora::sflow
