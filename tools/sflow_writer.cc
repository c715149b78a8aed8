/*
 * Builds sFlow datagrams in place in the caller's buffer, writing each field big-endian at a fixed
 * offset. Begin writes the header with a zero sample count, each Add appends a fixed-size sample
 * at len_, and Finish fills in the count and hands back the bytes written. The begun_ flag
 * enforces that order: outside a begun datagram Add refuses and Finish returns nothing. The two
 * sequence counters outlive a datagram, while the length and sample count restart with each Begin.
 */
#include "sflow_writer.h"

#include <algorithm>
#include <cstring>

namespace velmora::tools {
namespace {

// Storing byte by byte gives network order on hosts of either endianness and needs no alignment of
// p, which matters after the 14-byte Ethernet header.
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Destination then source address, as in an Ethernet header. The 0x02 in the first octet marks
// each as locally administered.
constexpr uint8_t kMacs[12] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};

}  // namespace

SflowWriter::SflowWriter(const IpAddr& agent, uint32_t samplingRate)
    : agent_(agent.IsValid() ? agent : IpAddr::V4(0x7F000001)),
      rate_(std::max<uint32_t>(samplingRate, 1)) {}

// State is reset before the size check, so a buffer too small leaves nothing begun. The sequence
// number is not used up in that case, because it advances after the check.
void SflowWriter::Begin(std::span<uint8_t> buf, uint32_t uptimeMs) {
  buf_ = buf;
  samples_ = 0;
  len_ = 0;
  begun_ = false;
  const size_t alen = agent_.Is4() ? 4 : 16;
  const size_t need = 8 + alen + 16;
  if (buf.size() < need) return;
  uint8_t* p = buf.data();
  putBe32(p, 5);
  putBe32(p + 4, agent_.Is4() ? 1 : 2);
  std::memcpy(p + 8, agent_.data(), alen);
  p += 8 + alen;
  putBe32(p, 0);  // sub-agent
  putBe32(p + 4, ++datagramSeq_);
  putBe32(p + 8, uptimeMs);
  putBe32(p + 12, 0);  // samples, set by Finish
  countAt_ = need - 4;
  len_ = need;
  begun_ = true;
}

bool SflowWriter::Add(const FlowSpec& f) {
  if (!begun_ || f.Src.family() != f.Dst.family() || !f.Src.IsValid()) return false;
  const bool v6 = f.Src.Is6();
  const size_t sampleLen = v6 ? kSflowSampleLenV6 : kSflowSampleLenV4;
  // len_ never exceeds the buffer size, so the subtraction cannot wrap. Refusing here, before any
  // write or counter change, leaves the datagram as it was and still fit to be finished.
  if (buf_.size() - len_ < sampleLen) return false;
  uint8_t* p = buf_.data() + len_;
  // Buffers are reused, so old bytes must be cleared: the checksums, the padding and any unused
  // transport fields are not written below.
  std::memset(p, 0, sampleLen);
  const size_t ipLen = v6 ? 40 : 20;
  const size_t headerLen = 14 + ipLen + 20;  // written whatever the protocol; the rest zero
  putBe32(p, 1);                             // standard flow sample
  // The length field leaves out the 8 bytes of type and length before it: 112 for an IPv4 sample
  // of 120.
  putBe32(p + 4, uint32_t(sampleLen - 8));
  ++sampleSeq_;
  putBe32(p + 8, sampleSeq_);
  putBe32(p + 12, 1);  // source id: interface 1
  putBe32(p + 16, rate_);
  // Multiplied in 64 bits and then cut to 32, so the pool wraps round like a counter.
  putBe32(p + 20, uint32_t(uint64_t(sampleSeq_) * rate_));  // sample pool
  putBe32(p + 24, 0);                                       // drops
  putBe32(p + 28, 1);                                       // input interface
  putBe32(p + 32, 2);                                       // output interface
  putBe32(p + 36, 1);                                       // records
  uint8_t* r = p + 40;
  putBe32(r, 1);  // raw packet header
  putBe32(r + 4, uint32_t(sampleLen - 48));
  const uint64_t mean = f.Pkts > 0 ? f.Bytes / f.Pkts : f.Bytes;
  // The lower limit is 64 for IPv4, as 54 + 4 is only 58, and 78 for IPv6, from 74 + 4. It also
  // keeps the length subtractions below from going negative.
  const uint32_t frameLen =
      uint32_t(std::clamp<uint64_t>(mean, std::max<uint64_t>(64, headerLen + 4), 65535));
  putBe32(r + 8, 1);  // Ethernet
  putBe32(r + 12, frameLen);
  putBe32(r + 16, 4);  // stripped: the frame check sequence
  putBe32(r + 20, uint32_t(headerLen));
  uint8_t* h = r + 24;
  std::memcpy(h, kMacs, sizeof kMacs);
  putBe16(h + 12, v6 ? 0x86DD : 0x0800);
  uint8_t* ip = h + 14;
  const uint16_t ipTotal = uint16_t(std::min<uint32_t>(frameLen - 14, 65535));
  if (v6) {
    ip[0] = 0x60;
    putBe16(ip + 4, uint16_t(ipTotal - 40));
    ip[6] = f.Proto;
    ip[7] = 64;
    std::memcpy(ip + 8, f.Src.data(), 16);
    std::memcpy(ip + 24, f.Dst.data(), 16);
  } else {
    ip[0] = 0x45;
    putBe16(ip + 2, ipTotal);
    ip[8] = 64;
    ip[9] = f.Proto;
    std::memcpy(ip + 12, f.Src.data(), 4);
    std::memcpy(ip + 16, f.Dst.data(), 4);
  }
  uint8_t* l4 = ip + ipLen;
  switch (f.Proto) {
    case 6:
      putBe16(l4, f.SPort);
      putBe16(l4 + 2, f.DPort);
      // Data offset of 5 words, a 20-byte TCP header without options.
      l4[12] = 0x50;
      l4[13] = f.TCPFlags;
      break;
    case 17:
      putBe16(l4, f.SPort);
      putBe16(l4 + 2, f.DPort);
      putBe16(l4 + 4, uint16_t(ipTotal - ipLen));
      break;
    case 1:
    case 58:
      // The high byte becomes the type and the low byte the code: DPort 0x0800 gives type 8, code
      // 0.
      putBe16(l4, f.DPort);  // type and code
      break;
    default:
      break;
  }
  len_ += sampleLen;
  ++samples_;
  return true;
}

std::span<const uint8_t> SflowWriter::Finish() {
  if (!begun_) return {};
  putBe32(buf_.data() + countAt_, samples_);
  begun_ = false;
  return std::span<const uint8_t>(buf_.data(), len_);
}

}  // namespace velmora::tools
