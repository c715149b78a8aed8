/*
 * Checks Decode on sFlow datagrams built in memory and on one captured from an agent. A table
 * pairs datagrams with the records, fault counts and counter sample count they must give, and one
 * parameterised test runs its rows. Malformed rows often keep a good sample beside the broken
 * part, to show that damage costs only what it touches. Separate tests cover the datagram header
 * fields, cuts at successive byte positions and the fault names.
 */
#include "sflow/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sflow/packet_header.h"
#include "sflow/testing/datagram_builder.h"

namespace velmora::sflow {
namespace {

using namespace testing;  // NOLINT: the builder's helpers

constexpr std::chrono::sys_seconds kArrival{std::chrono::seconds(1'700'000'000)};

// A flow as a test expects it.
struct Want {
  const char* src;
  const char* dst;
  uint8_t proto;
  uint16_t sport;
  uint16_t dport;
  // The length reported for the packet, not the number of header bytes carried: the SYN rows carry
  // 14 + 20 + 20 = 54 bytes and expect 64.
  uint64_t bytes;
  uint32_t rate;
  // UDP rows can stop after the rate and so expect no flags; TCP rows must give both members.
  uint8_t flags = 0;
  bool hasFlags = false;
};

struct FaultCount {
  Fault fault;
  uint32_t n;
};

struct DatagramCase {
  std::string name;
  Bytes datagram;
  std::vector<Want> flows;
  // A kind left out of this list is expected to count zero, so an empty list asks for a decode
  // without faults.
  std::vector<FaultCount> faults = {};
  uint32_t counterSamples = 0;
  bool headerRead = true;
};

Bytes synPacket(const char* src, const char* dst, uint16_t dport) {
  return Cat({Ethernet(0x0800), IPv4(6, src, dst), Tcp(40000, dport, 0x02)});
}

// Many malformed rows make a length or count disagree with the bytes behind it. A sample of 8
// bytes announces 4000, and a 54-byte packet header announces 500. A flow sample body of 20 bytes
// falls short of the eight words, 32 bytes, that come before its first record. In the row with
// type 9 << 12 | 1 the low 12 bits hold format 1, so a decoder that ignored the enterprise above
// them would take it for a flow sample.
std::vector<DatagramCase> datagramCases() {
  const Bytes syn = RawHeader(kHeaderEthernet, 64, synPacket("10.0.0.1", "198.51.100.1", 22));
  // Next header 0 in the IPv6 header leads to a hop-by-hop header, whose own next header 17 leads
  // to UDP, so the expected protocol is 17, not 0.
  const Bytes v6udp =
      RawHeader(kHeaderEthernet, 1300,
                Cat({Ethernet(0x86DD, {{0x8100, 10}}), IPv6(0, "2001:db8::1", "2001:db8:9::9"),
                     Extension(17), Udp(5000, 443)}));
  const Want synWant{"10.0.0.1", "198.51.100.1", 6, 40000, 22, 64, 1, 0x02, true};
  return {
      {"standard-flow-sample", Datagram({FlowSample(1, {syn})}), {synWant}},
      {"expanded-flow-sample-ipv6-agent",
       Datagram({FlowSample(512, {ExtendedSwitch(), v6udp}, true)}, "2001:db8::fe"),
       {{"2001:db8::1", "2001:db8:9::9", 17, 5000, 443, 1300, 512}}},
      {"rate-zero-reads-as-one", Datagram({FlowSample(0, {syn})}), {synWant}},
      {"qinq-mpls-packet",
       Datagram(
           {FlowSample(10, {RawHeader(kHeaderEthernet, 1500,
                                      Cat({Ethernet(0x8847, {{0x88A8, 1}, {0x8100, 2}}), Mpls(2),
                                           IPv4(17, "10.5.0.1", "10.6.0.1"), Udp(53, 33000)}))})}),
       {{"10.5.0.1", "10.6.0.1", 17, 53, 33000, 1500, 10}}},
      {"sampled-ipv4",
       Datagram({FlowSample(100, {SampledIp(40, 6, "10.0.0.9", "10.0.1.9", 1111, 80, 0x10)})}),
       {{"10.0.0.9", "10.0.1.9", 6, 1111, 80, 40, 100, 0x10, true}}},
      {"sampled-ipv6",
       Datagram(
           {FlowSample(100, {SampledIp(1280, 17, "2001:db8::5", "2001:db8::6", 53, 5353, 0)})}),
       {{"2001:db8::5", "2001:db8::6", 17, 53, 5353, 1280, 100}}},
      {"packet-header-wins-over-sampled-ip",
       Datagram({FlowSample(1, {SampledIp(40, 17, "10.9.9.9", "10.8.8.8", 1, 2, 0), syn})}),
       {synWant}},
      {"counter-samples-skipped-and-counted",
       Datagram({CounterSample(), FlowSample(1, {syn}), CounterSample(true)}),
       {synWant},
       {},
       2},
      {"other-enterprise-sample-skipped",
       Datagram({Sample(9 << 12 | 1, Bytes(12, 0)), FlowSample(1, {syn})}),
       {synWant}},
      {"non-ip-frame-no-flow-no-fault",
       Datagram({FlowSample(
           1, {RawHeader(kHeaderEthernet, 60, Cat({Ethernet(0x0806), Bytes(28, 0)}))})}),
       {}},
      {"several-samples",
       Datagram({FlowSample(1, {syn}), FlowSample(1, {syn}), FlowSample(1, {syn})}),
       {synWant, synWant, synWant}},
      // Malformed parts.
      {"short-datagram",
       Bytes{0, 0, 0, 5, 0, 0, 0, 1, 10, 0},
       {},
       {{Fault::kShortDatagram, 1}},
       0,
       false},
      {"empty-datagram", Bytes{}, {}, {{Fault::kShortDatagram, 1}}, 0, false},
      {"version-4",
       [] {
         // The version is the first big-endian word, so byte 3 is its low byte and 5 becomes 4.
         Bytes b = Datagram({});
         b[3] = 4;
         return b;
       }(),
       {},
       {{Fault::kBadVersion, 1}},
       0,
       false},
      {"agent-address-type-3",
       [] {
         Bytes b = Datagram({});
         // Bytes 4 to 7 hold the address type; the low byte goes from 1, IPv4, to 3.
         b[7] = 3;
         return b;
       }(),
       {},
       {{Fault::kBadAgentAddress, 1}},
       0,
       false},
      {"sample-runs-past-datagram-keeps-earlier",
       Datagram({FlowSample(1, {syn}), Sample(1, Bytes(8, 0), 4000)}),
       {synWant},
       {{Fault::kBadSampleLength, 1}}},
      {"fewer-samples-than-announced",
       Datagram({FlowSample(1, {syn})}, "192.0.2.1", 1, 0, 3),
       {synWant},
       {{Fault::kBadSampleLength, 1}}},
      {"flow-sample-too-short-for-its-fields",
       Datagram({Sample(1, Bytes(20, 0)), FlowSample(1, {syn})}),
       {synWant},
       {{Fault::kBadRecordLength, 1}}},
      {"record-runs-past-sample-keeps-earlier-record",
       Datagram({FlowSample(1, {syn, Record(1001, Bytes(8, 0), 900)}), FlowSample(1, {syn})}),
       {synWant, synWant},
       {{Fault::kBadRecordLength, 1}}},
      {"fewer-records-than-announced",
       Datagram({FlowSample(1, {syn}, false, 2)}),
       {synWant},
       {{Fault::kBadRecordLength, 1}}},
      {"header-length-past-record-other-record-used",
       Datagram({FlowSample(
           1, {RawHeader(kHeaderEthernet, 64, synPacket("10.0.0.1", "198.51.100.1", 22), 500),
               SampledIp(40, 17, "10.9.9.9", "10.8.8.8", 1, 2, 0)})}),
       {{"10.9.9.9", "10.8.8.8", 17, 1, 2, 40, 1}},
       {{Fault::kBadPacketHeader, 1}}},
      {"packet-cut-before-addresses",
       Datagram({FlowSample(1, {RawHeader(kHeaderEthernet, 64,
                                          Cat({Ethernet(0x0800), Bytes{0x45, 0, 0, 40}}))}),
                 FlowSample(1, {syn})}),
       {synWant},
       {{Fault::kBadPacketHeader, 1}}},
      {"raw-header-record-too-short",
       Datagram({FlowSample(1, {Record(1, Bytes(8, 0))})}),
       {},
       {{Fault::kBadPacketHeader, 1}}},
      {"unsupported-header-protocol",
       Datagram({FlowSample(1, {RawHeader(2, 64, Bytes(40, 0))})}),
       {},
       {{Fault::kUnsupportedHeader, 1}}},
      {"sampled-ip-wrong-length",
       Datagram({FlowSample(1, {Record(3, Bytes(28, 0))}), FlowSample(1, {syn})}),
       {synWant},
       {{Fault::kBadSampledIp, 1}}},
  };
}

class DecodeTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DecodeTest, Golden) {
  const DatagramCase& c = GetParam();
  const std::string sender = "edge-1";
  // The five stale records make a row without expected flows fail if Decode leaves the vector as
  // it was.
  std::vector<FlowRecord> out(5);  // replaced, not appended to
  const Report r = Decode(sender, kArrival, c.datagram, out);
  EXPECT_EQ(r.headerRead, c.headerRead);
  EXPECT_EQ(r.counterSamples, c.counterSamples);
  std::array<uint32_t, kFaults> wantFaults{};
  for (const FaultCount& f : c.faults) wantFaults[size_t(f.fault)] = f.n;
  EXPECT_EQ(r.faults, wantFaults);
  // Fatal on a mismatch, because the loop indexes c.flows by the size of out.
  ASSERT_EQ(out.size(), c.flows.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const FlowRecord& f = out[i];
    const Want& w = c.flows[i];
    // Pointers are compared, not text: the record must refer to the caller's string, so that
    // string has to outlive the records.
    EXPECT_EQ(f.Sender.data(), sender.data());
    EXPECT_EQ(f.TS, kArrival);
    EXPECT_EQ(f.Src, Addr(w.src));
    EXPECT_EQ(f.Dst, Addr(w.dst));
    EXPECT_EQ(f.Proto, w.proto);
    EXPECT_EQ(f.SPort, w.sport);
    EXPECT_EQ(f.DPort, w.dport);
    EXPECT_EQ(f.Pkts, 1u);
    EXPECT_EQ(f.Bytes, w.bytes);
    EXPECT_EQ(f.SamplingRate, w.rate);
    EXPECT_EQ(f.TCPFlags, w.flags);
    EXPECT_EQ(f.HasFlags, w.hasFlags);
  }
}

// GoogleTest takes only letters, digits and underscores in these names and wants them unique, so a
// new row's name must still differ once hyphens become underscores.
INSTANTIATE_TEST_SUITE_P(Golden, DecodeTest, ::testing::ValuesIn(datagramCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// An IPv6 agent address takes 16 bytes instead of 4, so the later fields are found only if the
// address type is honoured. The uptime is the builder's default.
TEST(Decode, HeaderFields) {
  std::vector<FlowRecord> out;
  const Report r = Decode("edge-1", kArrival, Datagram({}, "2001:db8::fe", 4242, 7), out);
  ASSERT_TRUE(r.headerRead);
  EXPECT_EQ(r.header.Agent, Addr("2001:db8::fe"));
  EXPECT_EQ(r.header.SubAgent, 7u);
  EXPECT_EQ(r.header.Sequence, 4242u);
  EXPECT_EQ(r.header.UptimeMs, 123456u);
  EXPECT_EQ(r.header.Samples, 0u);
}

// Every prefix of a datagram decodes without reading past it, and gives a
// prefix of the whole datagram's records.
TEST(Decode, EveryPrefixGivesAPrefixOfTheRecords) {
  const Bytes full = Datagram(
      {FlowSample(1, {RawHeader(kHeaderEthernet, 64, synPacket("10.0.0.1", "198.51.100.1", 22))}),
       CounterSample(), FlowSample(2, {SampledIp(40, 6, "10.0.0.9", "10.0.1.9", 1, 80, 2)}, true)});
  std::vector<FlowRecord> all;
  Decode("e", kArrival, full, all);
  ASSERT_EQ(all.size(), 2u);
  std::vector<FlowRecord> out;
  // Stops one byte short of the whole, as the complete datagram has no fault to count.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + long(n));
    const Report r = Decode("e", kArrival, prefix, out);
    ASSERT_LE(out.size(), all.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], all[i]) << n;
    // Kinds are summed because the kind depends on where the cut falls: no bytes at all give
    // kShortDatagram, while the bare 28-byte header announces three samples that don't follow, a
    // case of kBadSampleLength.
    uint32_t faults = 0;
    for (uint32_t f : r.faults) faults += f;
    EXPECT_EQ(faults, 1u) << n;  // the cut is one fault
  }
}

// A datagram as a real agent (pmacctd's sfprobe plugin) sent it, from a
// capture of SYNs from 10.0.0.1 to port 22 of 198.51.0.0/16: nine flow samples
// of 54-byte frames at 1:1, and nothing else.
TEST(Decode, RealAgentDatagram) {
  std::ifstream in(std::string(VELMORA_SFLOW_TESTDATA) + "/fuzz_corpus/pmacctd_sfprobe_ipv4_syns",
                   std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const Bytes d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened reads as no bytes, so a wrong path fails here and not as a decode
  // error.
  ASSERT_FALSE(d.empty());
  std::vector<FlowRecord> out;
  const Report r = Decode("agent", kArrival, d, out);
  ASSERT_TRUE(r.headerRead);
  EXPECT_EQ(r.header.Agent, Addr("127.0.0.1"));
  EXPECT_EQ(r.faults, (std::array<uint32_t, kFaults>{}));
  EXPECT_EQ(r.flowSamples, 9u);
  ASSERT_EQ(out.size(), 9u);
  for (const FlowRecord& f : out) {
    EXPECT_EQ(f.Src, Addr("10.0.0.1"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(f.Dst.ToString().rfind("198.51.", 0), 0u) << f.Dst.ToString();
    EXPECT_EQ(f.Proto, 6);
    EXPECT_EQ(f.DPort, 22);
    EXPECT_EQ(f.TCPFlags, 0x02);
    EXPECT_EQ(f.Pkts, 1u);
    EXPECT_EQ(f.SamplingRate, 1u);
  }
}

TEST(Decode, FaultNamesAreDistinct) {
  std::set<std::string_view> names;
  // Fault values must run from 0 to kFaults - 1; a name used twice would shrink the set.
  for (size_t f = 0; f < kFaults; ++f) names.insert(FaultName(Fault(f)));
  EXPECT_EQ(names.size(), kFaults);
  EXPECT_EQ(FaultName(Fault::kBadPacketHeader), "bad-packet-header");
}

}  // namespace
}  // namespace velmora::sflow
