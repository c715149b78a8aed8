// Writes sFlow version 5 datagrams, and the packets their raw packet header
// records carry, for tests, fuzz seeds and benchmarks.
//
// Each helper gives the bytes of one part (a packet header layer, a flow
// record, a sample, a datagram), so tests can put well-formed and malformed
// parts together as they need. Plain functions over byte vectors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/ip.h"

namespace velmora::sflow::testing {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutAddr(Bytes& b, const IpAddr& a) {
  b.insert(b.end(), a.data(), a.data() + (a.Is4() ? 4 : 16));
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline IpAddr Addr(const char* text) { return *IpAddr::Parse(text); }

// Packet layers.

// An Ethernet header: addresses, then a tag (TPID, VLAN id) for each of
// `tags`, then `type`.
inline Bytes Ethernet(uint16_t type,
                      std::initializer_list<std::pair<uint16_t, uint16_t>> tags = {}) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  for (const auto& [tpid, vlan] : tags) {
    Put16(b, tpid);
    Put16(b, vlan);
  }
  Put16(b, type);
  return b;
}
// An MPLS label stack of n entries, the last with the bottom-of-stack bit.
inline Bytes Mpls(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) Put32(b, uint32_t(16000 + i) << 12 | (i == n - 1 ? 0x100 : 0) | 64);
  return b;
}
// An IPv4 header of 20 bytes plus `optionWords` words of options.
inline Bytes IPv4(uint8_t proto, const char* src, const char* dst, uint16_t fragOffset = 0,
                  int optionWords = 0) {
  Bytes b = {uint8_t(0x40 | (5 + optionWords)), 0, 0, 0, 0, 0};
  Put16(b, fragOffset);
  b.push_back(64);
  b.push_back(proto);
  Put16(b, 0);
  PutAddr(b, Addr(src));
  PutAddr(b, Addr(dst));
  for (int i = 0; i < optionWords; ++i) Put32(b, 0x01010101);  // no-ops
  return b;
}
inline Bytes IPv6(uint8_t next, const char* src, const char* dst) {
  Bytes b = {0x60, 0, 0, 0, 0, 0, next, 64};
  PutAddr(b, Addr(src));
  PutAddr(b, Addr(dst));
  return b;
}
// An IPv6 extension header of the (hop-by-hop, routing, destination options)
// form: next header, length in 8-byte units beyond the first.
inline Bytes Extension(uint8_t next, uint8_t units = 0) {
  Bytes b(size_t(units + 1) * 8, 0);
  b[0] = next;
  b[1] = units;
  return b;
}
inline Bytes Fragment(uint8_t next, uint16_t offsetUnits) {
  Bytes b = {next, 0};
  Put16(b, uint16_t(offsetUnits << 3));
  Put32(b, 0x1234);
  return b;
}
inline Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  Bytes b;
  Put16(b, sport);
  Put16(b, dport);
  Put32(b, 1);  // sequence
  Put32(b, 0);  // acknowledgement
  b.push_back(0x50);
  b.push_back(flags);
  Put16(b, 65535);
  Put32(b, 0);
  return b;
}
inline Bytes Udp(uint16_t sport, uint16_t dport) {
  Bytes b;
  Put16(b, sport);
  Put16(b, dport);
  Put16(b, 8);
  Put16(b, 0);
  return b;
}
inline Bytes Icmp(uint8_t type, uint8_t code) { return {type, code, 0, 0, 0, 0, 0, 0}; }

// Flow records.

// A raw packet header record (format 1) of `header` bytes, padded to a word.
inline Bytes RawHeader(uint32_t protocol, uint32_t frameLen, const Bytes& header,
                       std::optional<uint32_t> headerLen = std::nullopt) {
  Bytes body;
  Put32(body, protocol);
  Put32(body, frameLen);
  Put32(body, 4);  // stripped (the frame check sequence)
  Put32(body, headerLen.value_or(uint32_t(header.size())));
  body.insert(body.end(), header.begin(), header.end());
  while (body.size() % 4 != 0) body.push_back(0);
  Bytes b;
  Put32(b, 1);
  Put32(b, uint32_t(body.size()));
  return Cat({b, body});
}
// A sampled IPv4 (format 3) or IPv6 (format 4) record, by the family of src.
inline Bytes SampledIp(uint32_t length, uint8_t proto, const char* src, const char* dst,
                       uint16_t sport, uint16_t dport, uint8_t tcpFlags) {
  const bool v6 = !Addr(src).Is4();
  Bytes body;
  Put32(body, length);
  Put32(body, proto);
  PutAddr(body, Addr(src));
  PutAddr(body, Addr(dst));
  Put32(body, sport);
  Put32(body, dport);
  Put32(body, tcpFlags);
  Put32(body, 0);  // tos or priority
  Bytes b;
  Put32(b, v6 ? 4 : 3);
  Put32(b, uint32_t(body.size()));
  return Cat({b, body});
}
// An extended switch record (format 1001), which the decoder steps over.
inline Bytes ExtendedSwitch() {
  Bytes b;
  Put32(b, 1001);
  Put32(b, 16);
  for (int i = 0; i < 4; ++i) Put32(b, 10);
  return b;
}
// A record of any format and body; `length` overrides the body's length.
inline Bytes Record(uint32_t format, const Bytes& body, std::optional<uint32_t> length = {}) {
  Bytes b;
  Put32(b, format);
  Put32(b, length.value_or(uint32_t(body.size())));
  return Cat({b, body});
}

// Samples.

// A flow sample, standard (format 1) or expanded (format 3); `count`
// overrides the number of records it announces.
inline Bytes FlowSample(uint32_t rate, const std::vector<Bytes>& records, bool expanded = false,
                        std::optional<uint32_t> count = {}) {
  Bytes body;
  Put32(body, 7);  // sequence
  if (expanded) {
    Put32(body, 0);  // source id type
    Put32(body, 3);  // source id index
  } else {
    Put32(body, 3);
  }
  Put32(body, rate);
  Put32(body, rate * 10);  // sample pool
  Put32(body, 0);          // drops
  for (int i = 0; i < (expanded ? 4 : 2); ++i) Put32(body, 1);
  Put32(body, count.value_or(uint32_t(records.size())));
  for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
  Bytes b;
  Put32(b, expanded ? 3 : 1);
  Put32(b, uint32_t(body.size()));
  return Cat({b, body});
}
// A counter sample with one generic interface counters record.
inline Bytes CounterSample(bool expanded = false) {
  Bytes rec(88, 0);
  Bytes body;
  Put32(body, 1);  // sequence
  Put32(body, 3);  // source id
  if (expanded) Put32(body, 3);
  Put32(body, 1);  // records
  Put32(body, 1);  // generic interface counters
  Put32(body, uint32_t(rec.size()));
  body.insert(body.end(), rec.begin(), rec.end());
  Bytes b;
  Put32(b, expanded ? 4 : 2);
  Put32(b, uint32_t(body.size()));
  return Cat({b, body});
}
// A sample of any type and body; `length` overrides the body's length.
inline Bytes Sample(uint32_t type, const Bytes& body, std::optional<uint32_t> length = {}) {
  Bytes b;
  Put32(b, type);
  Put32(b, length.value_or(uint32_t(body.size())));
  return Cat({b, body});
}

// A datagram from agent (IPv4 or IPv6) with `samples`; `count` overrides
// the number of samples it announces.
inline Bytes Datagram(const std::vector<Bytes>& samples, const char* agent = "192.0.2.1",
                      uint32_t sequence = 1, uint32_t subAgent = 0,
                      std::optional<uint32_t> count = {}, uint32_t uptimeMs = 123456) {
  Bytes b;
  Put32(b, 5);
  const IpAddr a = Addr(agent);
  Put32(b, a.Is4() ? 1 : 2);
  PutAddr(b, a);
  Put32(b, subAgent);
  Put32(b, sequence);
  Put32(b, uptimeMs);
  Put32(b, count.value_or(uint32_t(samples.size())));
  for (const Bytes& s : samples) b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace velmora::sflow::testing
