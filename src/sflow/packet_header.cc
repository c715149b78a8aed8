/*
 * Walks a sampled packet from the outside in. ParsePacketHeader clears the result and picks a
 * reader by header protocol; readEthernet strips tags and labels and hands the remaining bytes to
 * an IP reader, which stores the addresses and passes what follows to readTransport. Failures can
 * only come before the addresses are stored; from then on a short packet still gives kOk, with
 * fewer fields set.
 */
#include "sflow/packet_header.h"

#include <cstddef>

namespace velmora::sflow {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVlan = 0x8100;     // 802.1Q
constexpr uint16_t kEtherQinQ = 0x88A8;     // 802.1ad
constexpr uint16_t kEtherQinQOld = 0x9100;  // pre-standard QinQ
constexpr uint16_t kEtherMpls = 0x8847;
constexpr uint16_t kEtherMplsMulticast = 0x8848;
constexpr int kMaxTags = 8;
constexpr int kMaxLabels = 16;
constexpr int kMaxExtensionHeaders = 16;

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;
constexpr uint8_t kProtoSCTP = 132;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Ports and flags of the transport header at b (the rest of the packet).
void readTransport(std::span<const uint8_t> b, PacketFields& out) {
  // Proto must be set before the call, as it decides how b is read. The sample may end anywhere,
  // so ports and flags have separate size checks.
  switch (out.Proto) {
    case kProtoTCP:
      if (b.size() >= 4) {
        out.SPort = be16(b.data());
        out.DPort = be16(b.data() + 2);
      }
      if (b.size() >= 14) {
        out.TCPFlags = b[13];
        out.HasFlags = true;
      }
      break;
    case kProtoUDP:
    case kProtoSCTP:
      if (b.size() >= 4) {
        out.SPort = be16(b.data());
        out.DPort = be16(b.data() + 2);
      }
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      if (b.size() >= 2) out.DPort = uint16_t(b[0] << 8 | b[1]);
      break;
    default:
      break;
  }
}

HeaderResult readIPv4(std::span<const uint8_t> b, PacketFields& out) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return HeaderResult::kTruncated;
  const size_t ihl = size_t(b[0] & 0x0F) * 4;
  // The length counts 4-byte words: 0x45 gives 5 * 4 = 20. A smaller one would place the transport
  // header inside the fixed fields.
  if (ihl < 20) return HeaderResult::kTruncated;
  out.Src = IpAddr::V4(b.data() + 12);
  out.Dst = IpAddr::V4(b.data() + 16);
  out.Proto = b[9];
  // The mask keeps the 13-bit offset and drops the flag bits, so a first fragment with more to
  // come still has its ports read.
  const bool laterFragment = (be16(b.data() + 6) & 0x1FFF) != 0;
  if (!laterFragment && b.size() > ihl) readTransport(b.subspan(ihl), out);
  return HeaderResult::kOk;
}

HeaderResult readIPv6(std::span<const uint8_t> b, PacketFields& out) {
  if (b.size() < 40 || (b[0] >> 4) != 6) return HeaderResult::kTruncated;
  out.Src = IpAddr::V6(b.data() + 8);
  out.Dst = IpAddr::V6(b.data() + 24);
  uint8_t next = b[6];
  size_t off = 40;
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    size_t len = 0;
    switch (next) {
      case 0:                                              // hop-by-hop options
      case 43:                                             // routing
      case 60:                                             // destination options
      case 135:                                            // mobility
        if (b.size() < off + 2) return HeaderResult::kOk;  // cut short: protocol unknown
        len = (size_t(b[off + 1]) + 1) * 8;
        break;
      case 51:  // authentication header
        if (b.size() < off + 2) return HeaderResult::kOk;
        // This length counts 4-byte words less two: a value of 4 means (4 + 2) * 4 = 24 bytes.
        len = (size_t(b[off + 1]) + 2) * 4;
        break;
      case 44:  // fragment
        if (b.size() < off + 8) return HeaderResult::kOk;
        // The offset is in the top 13 bits; the low three, with the more-fragments flag, must not
        // count.
        if ((be16(b.data() + off + 2) & 0xFFF8) != 0) {
          out.Proto = b[off];  // a later fragment: the protocol, but no ports
          return HeaderResult::kOk;
        }
        len = 8;
        break;
      default:
        out.Proto = next;
        if (b.size() > off) readTransport(b.subspan(off), out);
        return HeaderResult::kOk;
    }
    // Keeps off within b, which the next pass relies on for its subspan. As len is at least 8
    // here, b[off] exists.
    if (b.size() < off + len) return HeaderResult::kOk;
    next = b[off];
    off += len;
  }
  return HeaderResult::kOk;  // too many extension headers: the addresses only
}

HeaderResult readIP(std::span<const uint8_t> b, PacketFields& out) {
  if (b.empty()) return HeaderResult::kTruncated;
  // A label stack doesn't say what it carries, so the version nibble decides.
  switch (b[0] >> 4) {
    case 4:
      return readIPv4(b, out);
    case 6:
      return readIPv6(b, out);
    default:
      return HeaderResult::kNotIp;  // an Ethernet pseudowire, say
  }
}

HeaderResult readEthernet(std::span<const uint8_t> b, PacketFields& out) {
  size_t off = 12;
  if (b.size() < off + 2) return HeaderResult::kTruncated;
  uint16_t type = be16(b.data() + off);
  off += 2;
  // The type is already consumed, so a step covers the 2-byte tag value and the type after it: for
  // one tag, the new type is read at 16 and off moves from 14 to 18.
  for (int tags = 0; type == kEtherVlan || type == kEtherQinQ || type == kEtherQinQOld; ++tags) {
    if (tags == kMaxTags || b.size() < off + 4) return HeaderResult::kTruncated;
    type = be16(b.data() + off + 2);
    off += 4;
  }
  switch (type) {
    case kEtherIPv4:
      return readIPv4(b.subspan(off), out);
    case kEtherIPv6:
      return readIPv6(b.subspan(off), out);
    case kEtherMpls:
    case kEtherMplsMulticast:
      for (int labels = 0;; ++labels) {
        if (labels == kMaxLabels || b.size() < off + 4) return HeaderResult::kTruncated;
        // The bottom-of-stack bit is the lowest bit of the entry's third byte.
        const bool bottom = (b[off + 2] & 0x01) != 0;
        off += 4;
        if (bottom) break;
      }
      return readIP(b.subspan(off), out);
    default:
      return HeaderResult::kNotIp;
  }
}

}  // namespace

// Src and Dst aren't cleared, so after a result other than kOk a reused out still holds its
// earlier addresses.
HeaderResult ParsePacketHeader(uint32_t protocol, std::span<const uint8_t> header,
                               PacketFields& out) {
  // The addresses are always set on kOk; the rest may stay unset.
  out.Proto = 0;
  out.SPort = 0;
  out.DPort = 0;
  out.TCPFlags = 0;
  out.HasFlags = false;
  switch (protocol) {
    case kHeaderEthernet:
      return readEthernet(header, out);
    case kHeaderIPv4:
      return readIPv4(header, out);
    case kHeaderIPv6:
      return readIPv6(header, out);
    default:
      return HeaderResult::kUnsupported;
  }
}

}  // namespace velmora::sflow
