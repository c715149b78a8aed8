/*
 * Checks ParsePacketHeader against packets put together from layer helpers. A table gives the
 * result for a packet and, for kOk, the addresses, protocol, ports and flags, and a parameterised
 * test compares them. A second test feeds growing prefixes of one long packet, to pin the lengths
 * at which the result and the flags change.
 */
#include "sflow/packet_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sflow/testing/datagram_builder.h"

namespace velmora::sflow {
namespace {

using namespace testing;  // NOLINT: the builder's helpers

struct HeaderCase {
  std::string name;
  uint32_t protocol;
  Bytes packet;
  HeaderResult want;
  // Expected fields when want is kOk.
  const char* src = nullptr;
  const char* dst = nullptr;
  // The defaults match what the parser leaves for a field it didn't read, so the later-fragment
  // rows can stop after the protocol.
  uint8_t proto = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t flags = 0;
  bool hasFlags = false;
};

// Several rows turn on one number. Two option words make the IPv4 header 28 bytes, so ICMP is
// found only if the header length is used; its type 8 and code 0 give port 0x0800. The later
// fragments are followed by UDP bytes that must not be read as ports. The cut extension header has
// length 3, that is (3 + 1) * 8 = 32 bytes, but only 4 are there, so the addresses stand and the
// protocol stays 0. Nine tags are one over the limit.
std::vector<HeaderCase> headerCases() {
  // Port 40000 is 0x9C40 and 22 is 0x0016, the bytes that the row cut before the flags spells out
  // by hand.
  const Bytes tcp = Tcp(40000, 22, 0x02);
  return {
      {"ethernet-ipv4-tcp", kHeaderEthernet,
       Cat({Ethernet(0x0800), IPv4(6, "10.0.0.1", "198.51.100.7"), tcp}), HeaderResult::kOk,
       "10.0.0.1", "198.51.100.7", 6, 40000, 22, 0x02, true},
      {"vlan-ipv4-udp", kHeaderEthernet,
       Cat({Ethernet(0x0800, {{0x8100, 100}}), IPv4(17, "10.0.0.2", "192.0.2.53"), Udp(5353, 53)}),
       HeaderResult::kOk, "10.0.0.2", "192.0.2.53", 17, 5353, 53},
      {"qinq-ipv6-tcp", kHeaderEthernet,
       Cat({Ethernet(0x86DD, {{0x88A8, 10}, {0x8100, 200}}),
            IPv6(6, "2001:db8::1", "2001:db8:1::2"), Tcp(443, 51000, 0x12)}),
       HeaderResult::kOk, "2001:db8::1", "2001:db8:1::2", 6, 443, 51000, 0x12, true},
      {"old-qinq-tag", kHeaderEthernet,
       Cat({Ethernet(0x0800, {{0x9100, 10}, {0x8100, 20}}), IPv4(17, "10.0.0.3", "10.0.0.4"),
            Udp(1, 2)}),
       HeaderResult::kOk, "10.0.0.3", "10.0.0.4", 17, 1, 2},
      {"mpls-three-labels-ipv4", kHeaderEthernet,
       Cat({Ethernet(0x8847), Mpls(3), IPv4(6, "10.1.0.1", "10.2.0.2"), tcp}), HeaderResult::kOk,
       "10.1.0.1", "10.2.0.2", 6, 40000, 22, 0x02, true},
      {"vlan-mpls-ipv6", kHeaderEthernet,
       Cat({Ethernet(0x8847, {{0x8100, 5}}), Mpls(1), IPv6(17, "2001:db8::a", "2001:db8::b"),
            Udp(123, 123)}),
       HeaderResult::kOk, "2001:db8::a", "2001:db8::b", 17, 123, 123},
      {"mpls-pseudowire-not-ip", kHeaderEthernet,
       Cat({Ethernet(0x8847), Mpls(2), Bytes{0, 0, 0, 0}, Ethernet(0x0800)}), HeaderResult::kNotIp},
      {"ipv4-options-icmp", kHeaderEthernet,
       Cat({Ethernet(0x0800), IPv4(1, "10.0.0.5", "10.0.0.6", 0, 2), Icmp(8, 0)}),
       HeaderResult::kOk, "10.0.0.5", "10.0.0.6", 1, 0, 0x0800},
      {"ipv4-later-fragment-no-ports", kHeaderEthernet,
       Cat({Ethernet(0x0800), IPv4(17, "10.0.0.7", "10.0.0.8", 185), Udp(9, 9)}), HeaderResult::kOk,
       "10.0.0.7", "10.0.0.8", 17},
      {"ipv6-extension-chain", kHeaderEthernet,
       Cat({Ethernet(0x86DD), IPv6(0, "2001:db8::1", "2001:db8::2"), Extension(60, 1),
            Extension(43), Fragment(6, 0), Tcp(1234, 80, 0x18)}),
       HeaderResult::kOk, "2001:db8::1", "2001:db8::2", 6, 1234, 80, 0x18, true},
      {"ipv6-later-fragment", kHeaderIPv6,
       Cat({IPv6(44, "2001:db8::1", "2001:db8::2"), Fragment(17, 100), Udp(5, 5)}),
       HeaderResult::kOk, "2001:db8::1", "2001:db8::2", 17},
      {"ipv6-extension-cut-short", kHeaderIPv6,
       Cat({IPv6(0, "2001:db8::1", "2001:db8::2"), Bytes{6, 3, 0, 0}}), HeaderResult::kOk,
       "2001:db8::1", "2001:db8::2", 0},
      {"icmpv6", kHeaderIPv6, Cat({IPv6(58, "2001:db8::1", "2001:db8::2"), Icmp(128, 0)}),
       HeaderResult::kOk, "2001:db8::1", "2001:db8::2", 58, 0, 128 << 8},
      {"bare-ipv4-tcp-cut-before-flags", kHeaderIPv4,
       Cat({IPv4(6, "10.9.0.1", "10.9.0.2"), Bytes{0x9C, 0x40, 0x00, 0x16, 0, 0}}),
       HeaderResult::kOk, "10.9.0.1", "10.9.0.2", 6, 40000, 22},
      {"arp-not-ip", kHeaderEthernet, Cat({Ethernet(0x0806), Bytes(28, 0)}), HeaderResult::kNotIp},
      {"ethernet-cut-in-addresses", kHeaderEthernet, Bytes(10, 0), HeaderResult::kTruncated},
      {"ipv4-cut-before-addresses", kHeaderEthernet,
       Cat({Ethernet(0x0800), Bytes{0x45, 0, 0, 0, 0, 0, 0, 0, 64, 6}}), HeaderResult::kTruncated},
      {"ipv4-bad-ihl", kHeaderIPv4,
       [] {
         Bytes b = IPv4(6, "10.0.0.1", "10.0.0.2");
         // Version 4 with a header length of 3 words, 12 bytes, which is less than the 20 bytes of
         // fixed fields.
         b[0] = 0x43;
         return b;
       }(),
       HeaderResult::kTruncated},
      {"ipv4-header-says-v6", kHeaderIPv4, IPv6(6, "2001:db8::1", "2001:db8::2"),
       HeaderResult::kTruncated},
      {"vlan-tag-cut", kHeaderEthernet, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0},
       HeaderResult::kTruncated},
      {"too-many-tags", kHeaderEthernet,
       Cat({Ethernet(0x0800, {{0x8100, 1},
                              {0x8100, 2},
                              {0x8100, 3},
                              {0x8100, 4},
                              {0x8100, 5},
                              {0x8100, 6},
                              {0x8100, 7},
                              {0x8100, 8},
                              {0x8100, 9}}),
            IPv4(6, "10.0.0.1", "10.0.0.2")}),
       HeaderResult::kTruncated},
      {"mpls-stack-without-bottom", kHeaderEthernet,
       Cat({Ethernet(0x8847), Bytes{0, 0x10, 0, 64, 0, 0x20, 0, 64}}), HeaderResult::kTruncated},
      {"unknown-header-protocol", 2 /* token bus */, Bytes(64, 0), HeaderResult::kUnsupported},
  };
}

class PacketHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PacketHeaderTest, Fields) {
  const HeaderCase& c = GetParam();
  PacketFields f;
  ASSERT_EQ(ParsePacketHeader(c.protocol, c.packet, f), c.want);
  // The fields mean nothing for other results, and such rows leave src and dst null, so there is
  // no text for Addr to parse.
  if (c.want != HeaderResult::kOk) return;
  EXPECT_EQ(f.Src, Addr(c.src));
  EXPECT_EQ(f.Dst, Addr(c.dst));
  EXPECT_EQ(f.Proto, c.proto);
  EXPECT_EQ(f.SPort, c.sport);
  EXPECT_EQ(f.DPort, c.dport);
  EXPECT_EQ(f.TCPFlags, c.flags);
  EXPECT_EQ(f.HasFlags, c.hasFlags);
}

INSTANTIATE_TEST_SUITE_P(Golden, PacketHeaderTest, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // GoogleTest doesn't allow hyphens in parameter names.
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Every prefix of a well-formed packet is read without reading past it.
TEST(PacketHeader, EveryPrefixStaysInBounds) {
  // The layers take 18 + 40 + 24 + 8 + 20 = 110 bytes. The hop-by-hop header has two extra 8-byte
  // units, so cuts also fall inside its body.
  const Bytes full = Cat({Ethernet(0x86DD, {{0x8100, 7}}), IPv6(0, "2001:db8::1", "2001:db8::2"),
                          Extension(44, 2), Fragment(6, 0), Tcp(1, 2, 0x02)});
  // The full length is included, so the uncut packet is checked too.
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + long(n));
    PacketFields f;
    const HeaderResult r = ParsePacketHeader(kHeaderEthernet, prefix, f);
    // The tagged Ethernet header, 18 bytes, and the fixed IPv6 header, 40 bytes, must be whole
    // before the addresses can be read.
    if (n < 18 + 40) {
      EXPECT_EQ(r, HeaderResult::kTruncated) << n;
    } else {
      EXPECT_EQ(r, HeaderResult::kOk) << n;
      // The TCP header starts at 90 and its flags are byte 13, so they are in the prefix from n =
      // 104, which is 110 - 6.
      EXPECT_EQ(f.HasFlags, n >= full.size() - 6) << n;  // flags end 14 bytes into TCP
    }
  }
}

}  // namespace
}  // namespace velmora::sflow
