// The first bytes of a sampled packet, as a raw packet header record carries
// them: the fields a flow record needs (addresses, protocol, ports, TCP flags).
//
// ParsePacketHeader reads an Ethernet frame (any number of 802.1Q, 802.1ad or
// QinQ tags up to eight, an MPLS label stack of up to sixteen entries over IPv4
// or IPv6), or an IPv4 or IPv6 packet without link header; through IPv4
// options and IPv6 extension headers (hop-by-hop, routing, fragment,
// destination options, authentication, mobility) to TCP, UDP, SCTP, ICMP and
// ICMPv6. ICMP types and codes are given as the destination port
// (type * 256 + code), as flow exporters write them. A fragment other than
// the first has no ports. Every read is bounds-checked against the bytes
// given; nothing is allocated.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <span>

#include "base/ip.h"

namespace velmora::sflow {

// The header protocols of a raw packet header record that are read.
inline constexpr uint32_t kHeaderEthernet = 1;
inline constexpr uint32_t kHeaderIPv4 = 11;
inline constexpr uint32_t kHeaderIPv6 = 12;

struct PacketFields {
  IpAddr Src;
  IpAddr Dst;
  uint8_t Proto = 0;
  uint16_t SPort = 0;
  uint16_t DPort = 0;
  uint8_t TCPFlags = 0;
  bool HasFlags = false;  // a TCP header was read
};

enum class HeaderResult : uint8_t {
  kOk,           // addresses and protocol read (ports and flags where the header held them)
  kNotIp,        // a frame of another network protocol (ARP, LLDP, a pseudowire under MPLS, ...)
  kUnsupported,  // a header protocol that is not read (neither Ethernet nor IP)
  kTruncated,    // the bytes end, or a length is wrong, before the addresses
};

// Reads the header of protocol `protocol` (kHeaderEthernet, kHeaderIPv4 or
// kHeaderIPv6) into `out`. `out` is meaningful only for kOk. When the bytes
// end after the addresses but before the transport header, or inside an IPv6
// extension header, the result is still kOk: the ports stay 0 (and the
// protocol 0 when an extension header was cut short).
HeaderResult ParsePacketHeader(uint32_t protocol, std::span<const uint8_t> header,
                               PacketFields& out);

}  // namespace velmora::sflow
