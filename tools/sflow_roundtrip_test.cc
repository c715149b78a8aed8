// The generator's sFlow datagrams read back by the daemon's own decoder.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "generator.h"
#include "sflow/decoder.h"
#include "sflow_writer.h"
#include "traffic.h"

namespace velmora::tools {
namespace {

// One case of the round trip. src and dst are text that ParseAddrOrPrefix must accept, so either a
// single address or a prefix; agent is a single address, and its family is independent of the
// flows' family.
struct Row {
  std::string name;
  Scenario scenario;
  std::string src, dst;
  const char* agent;
};

// Every scenario, IPv4 and IPv6 flows and agents: each sample decodes to the
// flow written, as one packet of the flow's mean size at the writer's rate,
// and the datagram header counts on.
TEST(SflowRoundTrip, DecoderReadsEveryScenarioAsWritten) {
  // The rows cross flow family with agent family: IPv4 flows appear under both kinds of agent, and
  // so do IPv6 flows. That exercises both header lengths and both sample lengths.
  const std::vector<Row> rows = {
      {"scan", Scenario::kScan, "192.0.2.7", "198.51.100.0/24", "127.0.0.2"},
      {"bruteforce v6", Scenario::kBruteforce, "2001:db8:1::/64", "2001:db8:2::/48", "::1"},
      {"flood", Scenario::kFlood, "10.0.0.0/8", "198.51.100.9", "127.0.0.2"},
      {"synflood v6", Scenario::kSynflood, "2001:db8:66::/56", "2001:db8::80", "127.0.0.2"},
      {"reflection", Scenario::kReflection, "10.2.0.0/16", "198.51.100.20", "127.0.0.2"},
      {"mix", Scenario::kMix, "10.0.0.0/8", "198.51.100.0/24", "2001:db8::fe"},
  };
  const std::chrono::sys_seconds arrival{std::chrono::seconds(1'717'243'800)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrafficOptions o;
    o.scenario = row.scenario;
    o.src = *ParseAddrOrPrefix(row.src);
    o.dst = *ParseAddrOrPrefix(row.dst);
    auto traffic = TrafficSource::Make(o);
    ASSERT_TRUE(traffic) << traffic.error().Message();
    const IpAddr agent = *IpAddr::Parse(row.agent);
    // The writer lives outside the datagram loop because its sequence numbers must carry over from
    // one Begin to the next; a writer made per datagram would report sequence 1 each time.
    SflowWriter writer(agent, 100);
    // Sized for the largest case, IPv6 flows with an IPv6 agent: 28 + 12 + 30 * 140 = 4240 bytes.
    // An IPv4 row with an IPv4 agent fills 28 + 30 * 120 = 3628 of them.
    std::array<uint8_t, SflowDatagramLen(30, true, true)> buf{};
    std::vector<sflow::FlowRecord> out;
    for (uint32_t d = 0; d < 3; ++d) {
      writer.Begin(buf, 5000 + d);
      std::vector<FlowSpec> sent;
      for (int i = 0; i < 30; ++i) {
        sent.push_back(traffic->Next());
        ASSERT_TRUE(writer.Add(sent.back()));
      }
      const std::span<const uint8_t> dgram = writer.Finish();
      EXPECT_EQ(dgram.size(), SflowDatagramLen(30, traffic->v6(), agent.Is6()));
      // out is reused for each datagram, and the size check below expects it to hold just this
      // datagram's records, not those of earlier passes.
      const sflow::Report r = sflow::Decode("gen", arrival, dgram, out);
      EXPECT_EQ(r.faults, (std::array<uint32_t, sflow::kFaults>{}));
      EXPECT_EQ(r.header.Agent, agent);
      // Begin increments the counter before writing it, so the first datagram carries 1.
      EXPECT_EQ(r.header.Sequence, d + 1);
      EXPECT_EQ(r.header.UptimeMs, 5000 + d);
      ASSERT_EQ(out.size(), sent.size());
      for (size_t i = 0; i < out.size(); ++i) {
        const FlowSpec& f = sent[i];
        EXPECT_EQ(out[i].Src, f.Src);
        EXPECT_EQ(out[i].Dst, f.Dst);
        EXPECT_EQ(out[i].Proto, f.Proto);
        // Ports are compared for TCP (6) and UDP (17) alone, since for ICMP the writer puts DPort
        // into the type and code bytes and for other protocols it writes no ports.
        if (f.Proto == 6 || f.Proto == 17) {
          EXPECT_EQ(out[i].SPort, f.SPort);
          EXPECT_EQ(out[i].DPort, f.DPort);
        }
        EXPECT_EQ(out[i].HasFlags, f.Proto == 6);
        if (f.Proto == 6) {
          EXPECT_EQ(out[i].TCPFlags, f.TCPFlags);
        }
        EXPECT_EQ(out[i].Pkts, 1u);
        EXPECT_EQ(out[i].SamplingRate, 100u);
        const uint64_t mean = f.Pkts > 0 ? f.Bytes / f.Pkts : f.Bytes;
        // The writer clamps the frame length, so a mean outside its limits does not come back
        // unchanged. The highest lower limit is 78 bytes (IPv6: 14 + 40 + 20 + 4), and a mean of
        // 100 or more is clear of it.
        if (mean >= 100 && mean <= 65535) {
          EXPECT_EQ(out[i].Bytes, mean);
        }
      }
    }
  }
}

TEST(SflowWriter, RefusesWhatDoesNotFit) {
  SflowWriter writer(*IpAddr::Parse("127.0.0.1"), 1);
  FlowSpec f{.Src = IpAddr::V4(0x0A000001), .Dst = IpAddr::V4(0x0A000002), .Proto = 6};
  // Room for exactly one IPv4 sample, 28 + 120 = 148 bytes, so the second Add finds 0 bytes left.
  std::array<uint8_t, SflowDatagramLen(1, false)> buf{};
  writer.Begin(buf, 0);
  EXPECT_TRUE(writer.Add(f));
  EXPECT_FALSE(writer.Add(f));  // full
  f.Dst = *IpAddr::Parse("2001:db8::1");
  // 28 bytes is the smallest buffer Begin accepts for an IPv4 agent, so the datagram is begun
  // although no sample can follow. A refused Add leaves the length alone, and Finish returns the
  // bare header.
  writer.Begin(std::span<uint8_t>(buf).first(kSflowHeaderLenV4Agent), 0);
  EXPECT_FALSE(writer.Add(f));  // mixed families
  EXPECT_EQ(writer.Finish().size(), kSflowHeaderLenV4Agent);
}

// velmora-gen -sflow over a real socket: datagrams of -per-datagram samples
// from the sender address, which is also the agent address, at the rate asked.
TEST(SflowGenerator, SendsDecodableDatagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // sin_port was left zero, so the kernel picked a free port at bind; it is read back here to
  // build the generator's target.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  GenOptions o;
  o.sflow = true;
  o.target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.sender = "127.0.0.2";
  o.flows = 50;
  o.perDatagram = 20;
  o.samplingRate = 10;
  o.traffic.scenario = Scenario::kScan;
  // The socket is already bound, so the datagrams queue in its receive buffer until the loop below
  // reads them.
  auto sum = RunGenerator(o, std::stop_token());
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->records, 50u);
  // 50 flows at 20 per datagram make 20 + 20 + 10, hence three datagrams, the last one partly
  // filled.
  EXPECT_EQ(sum->datagrams, 3u);
  std::vector<uint8_t> buf(65536);
  std::vector<sflow::FlowRecord> out;
  size_t records = 0;
  for (uint32_t d = 1; d <= 3; ++d) {
    pollfd p{fd, POLLIN, 0};
    // The five second limit turns a missing datagram into a test failure; a bare recv would block
    // forever.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    const sflow::Report r = sflow::Decode("gen", std::chrono::sys_seconds{},
                                          std::span<const uint8_t>(buf.data(), size_t(n)), out);
    EXPECT_EQ(r.header.Agent, *IpAddr::Parse("127.0.0.2"));
    EXPECT_EQ(r.header.Sequence, d);
    for (const auto& f : out) {
      EXPECT_EQ(f.SamplingRate, 10u);
      EXPECT_EQ(f.TCPFlags, 0x02);  // scan: SYNs
    }
    records += out.size();
  }
  EXPECT_EQ(records, 50u);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::tools
