#include "sflow/decoder.h"

#include "sflow/packet_header.h"

namespace velmora::sflow {
namespace {

// Sample and record formats of enterprise 0.
constexpr uint32_t kFlowSample = 1;
constexpr uint32_t kCounterSample = 2;
constexpr uint32_t kFlowSampleExpanded = 3;
constexpr uint32_t kCounterSampleExpanded = 4;
constexpr uint32_t kRawPacketHeader = 1;
constexpr uint32_t kSampledIPv4 = 3;
constexpr uint32_t kSampledIPv6 = 4;

constexpr size_t kRawHeaderFixedLen = 16;  // protocol, frame length, stripped, header length
constexpr size_t kSampledIPv4Len = 32;
constexpr size_t kSampledIPv6Len = 56;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A bounds-checked reader of big-endian words.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size() - off_; }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = be32(b_.data() + off_);
    off_ += 4;
    return true;
  }
  // The next n bytes, stepped over; false when fewer are left.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = b_.subspan(off_, n);
    off_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (left() < n) return false;
    off_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

void note(Report& r, Fault f) { ++r.faults[size_t(f)]; }

// The fields one flow sample found, from its best record so far. Filled in
// place: zeroing and copying these values was most of a sample's cost.
struct Candidate {
  PacketFields fields;
  uint64_t bytes;
  bool fromHeader;  // a raw packet header gave them
  bool found;
};

void rawHeader(std::span<const uint8_t> rec, Candidate& c, PacketFields& scratch, Report& r) {
  if (c.fromHeader) return;  // the first packet header that gave addresses wins
  if (rec.size() < kRawHeaderFixedLen) {
    note(r, Fault::kBadPacketHeader);
    return;
  }
  const uint32_t protocol = be32(rec.data());
  const uint32_t frameLen = be32(rec.data() + 4);
  const uint32_t headerLen = be32(rec.data() + 12);
  if (headerLen > rec.size() - kRawHeaderFixedLen) {
    note(r, Fault::kBadPacketHeader);
    return;
  }
  // Straight into the candidate unless an earlier sampled IP record must be kept.
  PacketFields& f = c.found ? scratch : c.fields;
  switch (ParsePacketHeader(protocol, rec.subspan(kRawHeaderFixedLen, headerLen), f)) {
    case HeaderResult::kOk:
      if (&f != &c.fields) c.fields = f;
      c.bytes = frameLen;
      c.fromHeader = true;
      c.found = true;
      return;
    case HeaderResult::kNotIp:
      return;
    case HeaderResult::kUnsupported:
      note(r, Fault::kUnsupportedHeader);
      return;
    case HeaderResult::kTruncated:
      note(r, Fault::kBadPacketHeader);
      return;
  }
}

void sampledIp(uint32_t format, std::span<const uint8_t> rec, Candidate& c, Report& r) {
  const bool v6 = format == kSampledIPv6;
  if (rec.size() != (v6 ? kSampledIPv6Len : kSampledIPv4Len)) {
    note(r, Fault::kBadSampledIp);
    return;
  }
  if (c.found) return;  // a packet header, or an earlier record, gave them
  const uint8_t* p = rec.data();
  const size_t alen = v6 ? 16 : 4;
  PacketFields& f = c.fields;
  f.Proto = uint8_t(be32(p + 4));
  f.Src = v6 ? IpAddr::V6(p + 8) : IpAddr::V4(p + 8);
  f.Dst = v6 ? IpAddr::V6(p + 8 + alen) : IpAddr::V4(p + 8 + alen);
  const uint8_t* q = p + 8 + 2 * alen;
  f.SPort = uint16_t(be32(q));
  f.DPort = uint16_t(be32(q + 4));
  f.HasFlags = f.Proto == 6;
  f.TCPFlags = f.HasFlags ? uint8_t(be32(q + 8)) : 0;
  c.bytes = be32(p);
  c.fromHeader = false;
  c.found = true;
}

// One flow sample's body; appends its record to out.
void flowSample(std::string_view sender, std::chrono::sys_seconds arrival, bool expanded,
                std::span<const uint8_t> body, Candidate& c, PacketFields& scratch,
                std::vector<FlowRecord>& out, Report& r) {
  Cursor cur(body);
  uint32_t rate = 0;
  uint32_t records = 0;
  // sequence, source id (one word, or type and index), rate, pool, drops,
  // input and output (one word each, or format and value each), records.
  if (!cur.skip(expanded ? 12 : 8) || !cur.u32(rate) || !cur.skip(expanded ? 24 : 16) ||
      !cur.u32(records)) {
    note(r, Fault::kBadRecordLength);
    return;
  }
  ++r.flowSamples;
  c.found = false;
  c.fromHeader = false;
  for (uint32_t i = 0; i < records; ++i) {
    uint32_t format = 0;
    uint32_t len = 0;
    std::span<const uint8_t> rec;
    if (!cur.u32(format) || !cur.u32(len) || !cur.take(len, rec)) {
      note(r, Fault::kBadRecordLength);
      break;
    }
    if (format == kRawPacketHeader) {
      rawHeader(rec, c, scratch, r);
    } else if (format == kSampledIPv4 || format == kSampledIPv6) {
      sampledIp(format, rec, c, r);
    }
  }
  if (!c.found) return;
  const PacketFields& p = c.fields;
  out.push_back(FlowRecord{.Sender = sender,
                           .TS = arrival,
                           .Src = p.Src,
                           .Dst = p.Dst,
                           .Proto = p.Proto,
                           .SPort = p.SPort,
                           .DPort = p.DPort,
                           .Pkts = 1,
                           .Bytes = c.bytes,
                           .TCPFlags = p.TCPFlags,
                           .HasFlags = p.HasFlags,
                           .SamplingRate = rate == 0 ? 1 : rate});
}

}  // namespace

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kShortDatagram:
      return "short-datagram";
    case Fault::kBadVersion:
      return "bad-version";
    case Fault::kBadAgentAddress:
      return "bad-agent-address";
    case Fault::kBadSampleLength:
      return "bad-sample-length";
    case Fault::kBadRecordLength:
      return "bad-record-length";
    case Fault::kBadPacketHeader:
      return "bad-packet-header";
    case Fault::kBadSampledIp:
      return "bad-sampled-ip";
    case Fault::kUnsupportedHeader:
      return "unsupported-header";
  }
  return "unknown";
}

Report Decode(std::string_view sender, std::chrono::sys_seconds arrival,
              std::span<const uint8_t> datagram, std::vector<FlowRecord>& out) {
  out.clear();
  Report r;
  Cursor cur(datagram);
  uint32_t version = 0;
  uint32_t addrType = 0;
  if (!cur.u32(version) || !cur.u32(addrType)) {
    note(r, Fault::kShortDatagram);
    return r;
  }
  if (version != 5) {
    note(r, Fault::kBadVersion);
    return r;
  }
  std::span<const uint8_t> agent;
  if (addrType != 1 && addrType != 2) {
    note(r, Fault::kBadAgentAddress);
    return r;
  }
  DatagramHeader& h = r.header;
  if (!cur.take(addrType == 1 ? 4 : 16, agent) || !cur.u32(h.SubAgent) || !cur.u32(h.Sequence) ||
      !cur.u32(h.UptimeMs) || !cur.u32(h.Samples)) {
    note(r, Fault::kShortDatagram);
    return r;
  }
  h.Agent = addrType == 1 ? IpAddr::V4(agent.data()) : IpAddr::V6(agent.data());
  r.headerRead = true;
  // One candidate and scratch for all samples: nothing to zero per sample.
  Candidate c{};
  PacketFields scratch;
  for (uint32_t i = 0; i < h.Samples; ++i) {
    uint32_t type = 0;
    uint32_t len = 0;
    std::span<const uint8_t> body;
    if (!cur.u32(type) || !cur.u32(len) || !cur.take(len, body)) {
      note(r, Fault::kBadSampleLength);
      break;
    }
    if ((type >> 12) != 0) continue;  // another enterprise's sample
    switch (type & 0xFFF) {
      case kFlowSample:
      case kFlowSampleExpanded:
        flowSample(sender, arrival, (type & 0xFFF) == kFlowSampleExpanded, body, c, scratch, out,
                   r);
        break;
      case kCounterSample:
      case kCounterSampleExpanded:
        ++r.counterSamples;
        break;
      default:
        break;
    }
  }
  return r;
}

}  // namespace velmora::sflow
