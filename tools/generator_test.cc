/*
 * Checks the generator at three levels: option parsing and the small formatting and timing
 * helpers, RunGenerator and TrafficSource called in process, and the built program run as a child
 * process. Tests that look at datagrams open a Receiver first, hand its target() to the sender,
 * let the run finish and then call Drain, so the socket's kernel queue is what joins the two
 * sides. The drained datagrams go in order through a single IpfixReader per run, because not every
 * datagram brings a template set. Table rows run under SCOPED_TRACE, which puts the row's name or
 * arguments into a failure message.
 */
#include "generator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ipfix_reader.h"
#include "testing/subprocess.h"

namespace velmora::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A UDP socket on 127.0.0.1 with a free port that collects datagrams and the
// address each came from.
class Receiver {
 public:
  // The socket is bound when the constructor returns, so a run started afterwards finds a
  // listener, and its datagrams wait in the kernel until Drain reads them.
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 8 << 20 is 8388608 bytes. The queue has to hold the whole run, since RunGenerator occupies
    // the calling thread and nothing reads meanwhile. The kernel may grant less than is asked for.
    int rcvbuf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The port stays zero from the value initialisation, which makes bind pick a free one, so
    // tests running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The chosen port is known to the kernel alone until getsockname writes it back into the same
    // struct, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Datagram {
    std::vector<uint8_t> bytes;
    // The address without its port, so a test can compare it directly with the sender option.
    std::string from;
  };
  // The datagrams already sent: waits (up to 5 s) until `want` have arrived,
  // then takes any further ones that are already queued. Loopback delivers
  // during the send call, so nothing sent is still on its way afterwards.
  std::vector<Datagram> Drain(size_t want) {
    std::vector<Datagram> out;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom does not cut a
    // datagram short.
    std::vector<uint8_t> buf(65536);
    pollfd p{fd_, POLLIN, 0};
    // The timeout is chosen anew for each wait: up to 5 s while datagrams are owed, 0 once `want`
    // are there. A surplus datagram is therefore still collected and fails the caller's size
    // check. When the wait runs out the loop ends with fewer than `want`, so callers must check
    // the size before they index.
    while (::poll(&p, 1, out.size() < want ? 5000 : 0) > 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // Copies the n bytes received, because the next pass overwrites both buf and text.
      out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), text});
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// For literals known to parse: the result is dereferenced without a check, so a mistyped prefix
// does not turn into a readable test failure.
Prefix prefix(std::string_view s) { return *ParseAddrOrPrefix(s); }

struct ScenarioRow {
  std::string name;
  Scenario scenario;
  std::string src, dst;
  int64_t sources = -1;  // the option; -1 keeps the scenario's default
  size_t want_sources;   // distinct sources expected at most (and exactly when 1)
  size_t want_dests;     // distinct destinations exactly; 0: more than one
  std::function<void(const FlowSpec&)> check;  // per-record shape
  // As the last member with a default it can be left out of a row's braces; a field added before
  // it shifts the values of the row that sets it.
  uint16_t reflectorPort = 0;                  // the option; 0 keeps the spread
};

// Protocol 6 is TCP. The flags are compared as a whole byte, so an extra bit fails too: 0x02 is
// SYN alone, as in a half-open attempt, and 0x1b is FIN 0x01, SYN 0x02, PSH 0x08 and ACK 0x10
// together, as in a completed connection.
void tcp(const FlowSpec& f, uint8_t flags) {
  EXPECT_EQ(f.Proto, 6);
  EXPECT_EQ(f.TCPFlags, flags);
}

// Each scenario's datagrams, received on a real socket from the sender address
// 127.0.0.2: four datagrams of 30, 30, 30 and 5 records, the template set in the
// first only, consecutive sequence numbers, every address inside its prefix, and
// the scenario's ports, protocol and sizes.
TEST(Generator, EachScenarioSendsRecordsOfItsShape) {
  const std::vector<ScenarioRow> rows = {
      {"scan", Scenario::kScan, "192.0.2.7", "198.51.100.0/24", -1, 1, 0,
       [](const FlowSpec& f) {
         tcp(f, 0x02);
         EXPECT_GE(f.DPort, 1);
         EXPECT_EQ(f.Pkts, 1u);
         EXPECT_GE(f.Bytes, 40u);
         EXPECT_LE(f.Bytes, 60u);
       }},
      {"bruteforce", Scenario::kBruteforce, "192.0.2.0/24", "203.0.113.0/24", -1, 1, 0,
       [](const FlowSpec& f) {
         tcp(f, 0x1b);
         EXPECT_EQ(f.DPort, 22);
         EXPECT_GE(f.Pkts, 8u);
         EXPECT_LE(f.Pkts, 30u);
       }},
      {"smtp v6", Scenario::kSmtp, "2001:db8:1::/64", "2001:db8:2::/48", -1, 1, 0,
       [](const FlowSpec& f) {
         tcp(f, 0x1b);
         EXPECT_EQ(f.DPort, 25);
       }},
      {"flood", Scenario::kFlood, "10.1.0.0/16", "198.51.100.0/24", -1, 256, 1,
       [](const FlowSpec& f) {
         EXPECT_EQ(f.Proto, 17);
         EXPECT_GE(f.Pkts, 1000u);
         EXPECT_LE(f.Pkts, 4999u);
         // Ties the two counters together: 1000 packets must come with 1400000 bytes and 4999 with
         // 6998600, so drawing them independently would fail.
         EXPECT_EQ(f.Bytes, f.Pkts * 1400);
       }},
      {"synflood v6", Scenario::kSynflood, "2001:db8:66::/56", "2001:db8:1::80", -1, 256, 1,
       [](const FlowSpec& f) {
         tcp(f, 0x02);
         EXPECT_EQ(f.DPort, 80);
         EXPECT_LE(f.Pkts, 2u);
       }},
      {"reflection", Scenario::kReflection, "10.2.0.0/16", "198.51.100.20", -1, 256, 1,
       [](const FlowSpec& f) {
         EXPECT_EQ(f.Proto, 17);
         // With reflectorPort left at 0 the source port may be any of these five; the next row
         // sets 123 and must see that port in every record.
         EXPECT_THAT((std::set<uint16_t>{53, 123, 389, 1900, 11211}), ::testing::Contains(f.SPort));
         EXPECT_EQ(f.Bytes, f.Pkts * 1200);
       }},
      {"reflection from one port", Scenario::kReflection, "10.2.0.0/16", "198.51.100.20", -1, 256,
       1,
       [](const FlowSpec& f) {
         EXPECT_EQ(f.Proto, 17);
         EXPECT_EQ(f.SPort, 123);
         EXPECT_EQ(f.Bytes, f.Pkts * 1200);
       },
       123},
      {"mix", Scenario::kMix, "10.0.0.0/8", "198.51.100.0/24", 20, 20, 0,
       [](const FlowSpec& f) {
         EXPECT_TRUE(f.Proto == 6 || f.Proto == 17);
         // Both protocols occur in this scenario, and flags belong to TCP, so a UDP record must
         // carry zero here.
         if (f.Proto == 17) {
           EXPECT_EQ(f.TCPFlags, 0);
         }
         EXPECT_GE(f.Pkts, 1u);
         EXPECT_LE(f.Pkts, 100u);
       }},
      {"clients", Scenario::kClients, "10.0.0.0/8", "198.51.100.0/24", 3, 3, 0,
       [](const FlowSpec& f) {
         EXPECT_THAT((std::set<uint16_t>{443, 80, 53, 123, 993, 8080, 587}),
                     ::testing::Contains(f.DPort));
         // The protocol follows from the destination port: DNS (53) and NTP (123) go over UDP, the
         // other five ports over TCP.
         EXPECT_EQ(f.Proto, (f.DPort == 53 || f.DPort == 123) ? 17 : 6);
         EXPECT_GE(f.SPort, 32768);
       }},
  };
  for (const ScenarioRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new socket, and with it a new queue, for each row, so datagrams left over from a failed
    // expectation cannot be counted in the next one.
    Receiver rx;
    GenOptions o;
    o.target = rx.target();
    // Differs from the receiver's own 127.0.0.1. Were the sender not bound, the datagrams would
    // arrive from the default loopback address and the check on d.from would fail.
    o.sender = "127.0.0.2";
    // Deliberately not a multiple of the default 30 records per datagram: 95 = 3 * 30 + 5, so the
    // last, partly filled message has to be sent as well.
    o.flows = 95;
    o.domain = 42;
    o.traffic.scenario = row.scenario;
    o.traffic.src = prefix(row.src);
    o.traffic.dst = prefix(row.dst);
    o.traffic.sources = row.sources;
    o.traffic.reflectorPort = row.reflectorPort;
    // A default-constructed token can never be stopped, so the flow limit of 95 is what ends the
    // run.
    auto sum = RunGenerator(o, std::stop_token());
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(sum->records, 95u);
    EXPECT_EQ(sum->datagrams, 4u);

    std::vector<Receiver::Datagram> got = rx.Drain(4);
    ASSERT_EQ(got.size(), 4u);
    // Declared per row and outside the datagram loop: datagrams two to four have no template set
    // and are readable only with what the reader kept from the first, while templates of an
    // earlier row must not help this one.
    testing::IpfixReader reader;
    std::vector<size_t> counts;
    std::vector<int> templateSets;
    std::vector<uint32_t> seqs;
    std::set<IpAddr> srcs, dsts;
    Prefix srcp = o.traffic.src, dstp = o.traffic.dst;
    for (const auto& d : got) {
      EXPECT_EQ(d.from, "127.0.0.2");
      auto msg = reader.Read(d.bytes);
      ASSERT_TRUE(msg) << msg.error().Message();
      EXPECT_EQ(msg->domain, 42u);
      counts.push_back(msg->records.size());
      templateSets.push_back(msg->templateSets);
      seqs.push_back(msg->sequence);
      for (const FlowSpec& f : msg->records) {
        EXPECT_TRUE(srcp.Contains(f.Src)) << f.Src.ToString();
        EXPECT_TRUE(dstp.Contains(f.Dst)) << f.Dst.ToString();
        EXPECT_NE(f.SPort, 0);
        EXPECT_NE(f.DPort, 0);
        row.check(f);
        srcs.insert(f.Src);
        dsts.insert(f.Dst);
      }
    }
    EXPECT_THAT(counts, ElementsAre(30, 30, 30, 5));
    EXPECT_THAT(templateSets, ElementsAre(1, 0, 0, 0));
    // An IPFIX sequence number counts the data records sent before the message, not the messages,
    // so it advances by 30 here.
    EXPECT_THAT(seqs, ElementsAre(0, 30, 60, 90));
    // With several sources the set size is only bounded from above, since 95 flows drawn from the
    // pool need not reach every address in it.
    if (row.want_sources == 1) {
      EXPECT_EQ(srcs.size(), 1u);
    } else {
      EXPECT_GT(srcs.size(), 1u);
      EXPECT_LE(srcs.size(), row.want_sources);
    }
    if (row.want_dests == 0) {
      EXPECT_GT(dsts.size(), 1u);
    } else {
      EXPECT_EQ(dsts.size(), row.want_dests);
    }
  }
}

// Client traffic keeps each source on its own few peers, whatever the number
// of flows: the fan-out detectors see ordinary sources.
TEST(Generator, ClientsTalkToEightPeersEach) {
  TrafficOptions o;
  o.scenario = Scenario::kClients;
  o.src = prefix("10.0.0.0/16");
  o.dst = prefix("198.51.100.0/24");
  o.sources = 10;
  auto traffic = TrafficSource::Make(o);
  ASSERT_TRUE(traffic) << traffic.error().Message();
  // A peer is a destination together with its port, so one server contacted on two ports counts
  // twice.
  std::map<IpAddr, std::set<std::pair<IpAddr, uint16_t>>> peers;
  std::set<IpAddr> dsts;
  // 5000 flows over 10 sources are about 500 each, ample for every source to show each of its 8
  // peers; with far fewer flows the exact size check below would become a matter of luck.
  for (int i = 0; i < 5000; ++i) {
    FlowSpec f = traffic->Next();
    peers[f.Src].insert({f.Dst, f.DPort});
    dsts.insert(f.Dst);
  }
  EXPECT_EQ(peers.size(), 10u);
  for (const auto& [src, set] : peers) EXPECT_EQ(set.size(), 8u) << src.ToString();
  // 10 sources with 8 peers each give at most 80 destinations. More than 40 shows that the sources
  // do not all share one small set of servers.
  EXPECT_GT(dsts.size(), 40u);
}

// The default reflection traffic is spread so that no amplifier port carries
// most of the bytes (a reflection detector asking for a share of 0.8 stays
// quiet); -reflector-port puts them all on one.
TEST(Generator, ReflectionSpreadLeavesNoPortMostOfTheBytes) {
  TrafficOptions o;
  o.scenario = Scenario::kReflection;
  auto traffic = TrafficSource::Make(o);
  ASSERT_TRUE(traffic) << traffic.error().Message();
  std::map<uint16_t, uint64_t> bytesByPort;
  uint64_t total = 0;
  // Draws from the source directly, as no socket is needed to judge the distribution. An even
  // split over five ports gives each a share of 0.2, and 10000 flows keep the random deviation
  // well under the 0.3 allowed.
  for (int i = 0; i < 10000; ++i) {
    FlowSpec f = traffic->Next();
    bytesByPort[f.SPort] += f.Bytes;
    total += f.Bytes;
  }
  ASSERT_EQ(bytesByPort.size(), 5u);
  for (const auto& [port, bytes] : bytesByPort) {
    EXPECT_LT(double(bytes) / double(total), 0.3) << port;
  }
}

// The expected addresses end in .1, not in the .0 the prefixes are written with. Flood traffic has
// a single destination by default, so dests need not be set. The 10 flows do not fill a datagram
// of 30, which leaves one to drain.
TEST(Generator, SingleSourceAndDestinationAreTheFirstAddressesOfTheirPrefixes) {
  Receiver rx;
  GenOptions o;
  o.target = rx.target();
  o.flows = 10;
  o.traffic.scenario = Scenario::kFlood;
  o.traffic.src = prefix("192.0.2.0/24");
  o.traffic.sources = 1;
  o.traffic.dst = prefix("198.51.100.0/24");
  ASSERT_TRUE(RunGenerator(o, std::stop_token()));
  auto got = rx.Drain(1);
  ASSERT_EQ(got.size(), 1u);
  testing::IpfixReader reader;
  auto msg = reader.Read(got[0].bytes);
  ASSERT_TRUE(msg);
  for (const FlowSpec& f : msg->records) {
    EXPECT_EQ(f.Src.ToString(), "192.0.2.1");
    EXPECT_EQ(f.Dst.ToString(), "198.51.100.1");
  }
}

// 50 flows at 10 per datagram make five datagrams. With templateEvery = 2 those at index 0, 2 and
// 4 carry the set, and the reader needs the stored templates for 1 and 3.
TEST(Generator, TemplateSetIsRepeatedEveryNDatagrams) {
  Receiver rx;
  GenOptions o;
  o.target = rx.target();
  o.flows = 50;
  o.perDatagram = 10;
  o.templateEvery = 2;
  ASSERT_TRUE(RunGenerator(o, std::stop_token()));
  auto got = rx.Drain(5);
  ASSERT_EQ(got.size(), 5u);
  testing::IpfixReader reader;
  std::vector<int> templateSets;
  for (const auto& d : got) {
    auto msg = reader.Read(d.bytes);
    ASSERT_TRUE(msg) << msg.error().Message();
    templateSets.push_back(msg->templateSets);
  }
  EXPECT_THAT(templateSets, ElementsAre(1, 0, 1, 0, 1));
}

// Neither flows nor duration is set, so the token is the only thing that can end this run.
// Stopping it beforehand keeps the test free of timing and requires the token to be looked at
// before the first record is sent.
TEST(Generator, StopTokenEndsAnUnlimitedRun) {
  Receiver rx;
  GenOptions o;
  o.target = rx.target();
  std::stop_source stop;
  stop.request_stop();
  auto sum = RunGenerator(o, stop.get_token());
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->records, 0u);
}

TEST(Generator, RefusesOptionsThatCannotWork) {
  struct Row {
    std::string name;
    std::function<void(GenOptions&)> set;
    std::string want;
  };
  // Each row changes the defaults just enough to break one rule, and the limits are probed
  // closely: 257 sources for the 256 addresses of a /24, and 1211 records, which pass as plain
  // IPFIX but are one too many with the longer v9 header and the sampling announcement.
  const std::vector<Row> rows = {
      {"families differ",
       [](GenOptions& o) {
         o.traffic.src = prefix("192.0.2.0/24");
         o.traffic.dst = prefix("2001:db8::/64");
       },
       "source and destination prefixes must be of one address family"},
      {"too many sources",
       [](GenOptions& o) {
         o.traffic.src = prefix("192.0.2.0/24");
         o.traffic.sources = 257;
       },
       "257 sources exceed the 256 addresses of 192.0.2.0/24"},
      {"too many dests",
       [](GenOptions& o) {
         o.traffic.dst = prefix("198.51.100.7");
         o.traffic.dests = 2;
       },
       "2 dests exceed the 1 addresses of 198.51.100.7/32"},
      {"datagram too large",
       [](GenOptions& o) {
         o.traffic.src = prefix("2001:db8::/64");
         o.traffic.dst = prefix("2001:db8:1::/64");
         o.perDatagram = 1300;
       },
       "per-datagram 1300 does not fit in one datagram (at most 1211)"},
      {"datagram too large with a v9 header and a sampling announcement",
       [](GenOptions& o) {
         o.traffic.src = prefix("2001:db8::/64");
         o.traffic.dst = prefix("2001:db8:1::/64");
         o.perDatagram = 1211;
         o.version = 9;
         o.samplingRate = 100;
       },
       "per-datagram 1211 does not fit in one datagram (at most 1210)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GenOptions o;
    o.target = "127.0.0.1:9";
    // Keeps the run short should a row be accepted by mistake; with the default of 0 it would go
    // on without end.
    o.flows = 1;
    row.set(o);
    auto sum = RunGenerator(o, std::stop_token());
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().Message(), row.want);
  }
}

// Durations count nanoseconds and the division rounds down: one record at 3 per second is due
// after 333333333 ns. In the last case 2^40 records times 10^9 is about 1.1 * 10^21, beyond the
// 64-bit limit of about 1.8 * 10^19, so the product needs a wider intermediate.
TEST(Generator, DueAfterSpreadsRecordsOverTheSecond) {
  EXPECT_EQ(DueAfter(0, 1000), Duration(0));
  EXPECT_EQ(DueAfter(30, 1000), std::chrono::milliseconds(30));
  EXPECT_EQ(DueAfter(3'000'000, 1'000'000), std::chrono::seconds(3));
  EXPECT_EQ(DueAfter(1, 3), Duration(333'333'333));
  // records * 10^9 exceeds 64 bits here; the result does not.
  EXPECT_EQ(DueAfter(uint64_t(1) << 40, 1'000'000), Duration(int64_t(1099511627776000)));
}

// The rate is derived rather than stored: 3000 records over 2 s give 1500.
TEST(Generator, FormatSummaryNamesEveryCount) {
  GenSummary s{.records = 3000, .datagrams = 100, .refused = 2, .elapsed = std::chrono::seconds(2)};
  EXPECT_EQ(FormatSummary(s),
            "sent records=3000 datagrams=100 elapsed=2s records_per_sec=1500 refused=2");
}

TEST(GenOptions, ParsesEveryOptionSpelling) {
  // Mixes one and two dashes with both ways of giving a value, the next argument or an equals
  // sign. The values differ from the defaults wherever a default is known here, so an option that
  // is parsed but not stored shows up.
  std::vector<std::string_view> args = {"-target",
                                        "[::1]:4739",
                                        "--sender",
                                        "::1",
                                        "-scenario=bruteforce",
                                        "-src",
                                        "2001:db8::/64",
                                        "-dst",
                                        "2001:db8:9::/64",
                                        "--rate=5000",
                                        "-flows",
                                        "100",
                                        "-duration",
                                        "30s",
                                        "-per-datagram",
                                        "10",
                                        "-template-every",
                                        "0",
                                        "-domain",
                                        "7",
                                        "-sources",
                                        "4",
                                        "-dests",
                                        "0",
                                        "-seed",
                                        "9",
                                        "-version",
                                        "9",
                                        "-sampling-rate",
                                        "1000"};
  auto p = ParseGenOptions(args);
  ASSERT_TRUE(p) << p.error().Message();
  const GenOptions& o = p->opts;
  EXPECT_FALSE(p->help);
  EXPECT_EQ(o.target, "[::1]:4739");
  EXPECT_EQ(o.sender, "::1");
  EXPECT_EQ(o.traffic.scenario, Scenario::kBruteforce);
  EXPECT_EQ(o.traffic.src.ToString(), "2001:db8::/64");
  EXPECT_EQ(o.traffic.dst.ToString(), "2001:db8:9::/64");
  EXPECT_EQ(o.rate, 5000u);
  EXPECT_EQ(o.flows, 100u);
  EXPECT_EQ(o.duration, std::chrono::seconds(30));
  EXPECT_EQ(o.perDatagram, 10u);
  EXPECT_EQ(o.templateEvery, 0u);
  EXPECT_EQ(o.domain, 7u);
  EXPECT_EQ(o.traffic.sources, 4);
  EXPECT_EQ(o.traffic.dests, 0);
  EXPECT_EQ(o.traffic.seed, 9u);
  EXPECT_EQ(o.version, 9u);
  EXPECT_EQ(o.samplingRate, 1000u);
}

TEST(GenOptions, DefaultsAndHelp) {
  auto p = ParseGenOptions({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opts.target, "127.0.0.1:4739");
  EXPECT_EQ(p->opts.perDatagram, 30u);
  EXPECT_EQ(p->opts.templateEvery, 100u);
  EXPECT_EQ(p->opts.version, 10u);
  EXPECT_EQ(p->opts.samplingRate, 1u);
  EXPECT_EQ(p->opts.traffic.scenario, Scenario::kMix);
  std::vector<std::string_view> help = {"--help"};
  EXPECT_TRUE(ParseGenOptions(help)->help);
  // "random" is accepted as a second name for the mix scenario.
  std::vector<std::string_view> random = {"-scenario", "random"};
  EXPECT_EQ(ParseGenOptions(random)->opts.traffic.scenario, Scenario::kMix);
  // sFlow goes to its own port unless a target is given, even the IPFIX one.
  std::vector<std::string_view> sflow = {"-sflow"};
  EXPECT_TRUE(ParseGenOptions(sflow)->opts.sflow);
  EXPECT_EQ(ParseGenOptions(sflow)->opts.target, "127.0.0.1:6343");
  // The given target equals the IPFIX default, so the parser cannot decide by comparing strings;
  // it has to know whether -target was present.
  std::vector<std::string_view> sflowTo = {"-sflow", "-target=127.0.0.1:4739"};
  EXPECT_EQ(ParseGenOptions(sflowTo)->opts.target, "127.0.0.1:4739");
}

TEST(GenOptions, ReflectorPort) {
  struct Row {
    std::vector<std::string_view> args;
    uint16_t want_port;  // when accepted
    std::string want_err;
  };
  // The third row names the port before the scenario, so whether the two belong together can be
  // judged only after the last argument. A port of 0 is refused on the command line because 0 in
  // the options means that none was chosen.
  const std::vector<Row> rows = {
      {{"-scenario", "reflection"}, 0, ""},
      {{"-scenario", "reflection", "-reflector-port", "123"}, 123, ""},
      {{"-reflector-port=1", "-scenario=reflection"}, 1, ""},
      {{"-scenario", "reflection", "--reflector-port", "65535"}, 65535, ""},
      {{"-scenario", "reflection", "-reflector-port", "0"},
       0,
       "invalid value \"0\" for flag -reflector-port: want an integer from 1 to 65535"},
      {{"-scenario", "reflection", "-reflector-port", "65536"},
       0,
       "invalid value \"65536\" for flag -reflector-port: want an integer from 1 to 65535"},
      {{"-scenario", "reflection", "-reflector-port", "ntp"},
       0,
       "invalid value \"ntp\" for flag -reflector-port: want an integer from 1 to 65535"},
      {{"-reflector-port", "123"},
       0,
       "-reflector-port applies only to -scenario reflection (scenario is mix)"},
      {{"-reflector-port", "123", "-scenario", "flood"},
       0,
       "-reflector-port applies only to -scenario reflection (scenario is flood)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
    auto p = ParseGenOptions(row.args);
    if (!row.want_err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), row.want_err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->opts.traffic.reflectorPort, row.want_port);
  }
  std::vector<std::string_view> help = {"-reflector-port", "123", "-h"};
  EXPECT_TRUE(ParseGenOptions(help)->help) << "help wins over a misplaced option";
}

TEST(GenOptions, RefusesBadInput) {
  struct Row {
    std::vector<std::string_view> args;
    std::string want;
  };
  // Messages are compared in full, so rewording one in the parser means changing it here. A
  // duration of 0s is refused although 0 means no limit in GenOptions; leaving the flag out is how
  // to get that. An IPv6 target needs brackets, since in ::1:4739 the port cannot be told from the
  // address.
  const std::vector<Row> rows = {
      {{"-bogus", "1"}, "flag provided but not defined: -bogus"},
      {{"-rate"}, "flag needs an argument: -rate"},
      {{"stray"}, "unexpected argument stray"},
      {{"-rate", "fast"},
       "invalid value \"fast\" for flag -rate: want an integer from 0 to 9223372036854775807"},
      {{"-per-datagram", "0"},
       "invalid value \"0\" for flag -per-datagram: want an integer from 1 to 2000"},
      {{"-scenario", "ddos"},
       "invalid value \"ddos\" for flag -scenario: unknown scenario \"ddos\" (want scan, "
       "bruteforce, smtp, flood, synflood, reflection, mix, clients)"},
      {{"-target", "localhost"}, "invalid value \"localhost\" for flag -target: want host:port"},
      {{"-target", "::1:4739"}, "invalid value \"::1:4739\" for flag -target: want host:port"},
      {{"-duration", "0s"}, "invalid value \"0s\" for flag -duration: want a positive duration"},
      {{"-version", "5"}, "invalid value \"5\" for flag -version: want 10 or 9"},
      {{"-sampling-rate", "0"},
       "invalid value \"0\" for flag -sampling-rate: want an integer from 1 to 4294967295"},
      {{"-src", "192.0.2.0/33"}, ""},  // the prefix parser's own message
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto p = ParseGenOptions(row.args);
    ASSERT_FALSE(p);
    // An empty `want` marks the row whose ending comes from the prefix parser, so only the part
    // before it is compared.
    if (row.want.empty()) {
      EXPECT_THAT(p.error().Message(),
                  StartsWith("invalid value \"192.0.2.0/33\" for flag -src: "));
    } else {
      EXPECT_EQ(p.error().Message(), row.want);
    }
  }
}

// The real program, as an operator runs it.
class GenBinary : public ::testing::Test {
 protected:
  std::string out_ = testing::TestTempPath("gen_out.txt");
  std::string err_ = testing::TestTempPath("gen_err.txt");
  // Runs the program to its end and returns its exit status, with both output streams in files
  // that can be read afterwards. A failed start gives -1, which matches none of the statuses the
  // tests expect.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_GEN_PATH);
    pid_t pid = testing::Spawn(args, out_, err_);
    return pid < 0 ? -1 : testing::WaitExit(pid);
  }
};

TEST_F(GenBinary, SendsFromTheSenderAddressAndPrintsASummary) {
  Receiver rx;
  // 60 flows at the default 30 per datagram are two datagrams. The child has exited before
  // anything is drained, so they sit in the receiver's queue until then. The elapsed time varies,
  // so the summary is compared only up to it.
  ASSERT_EQ(run({"-target", rx.target(), "-sender", "127.0.0.2", "-scenario", "scan", "-flows",
                 "60", "-rate", "0"}),
            0)
      << testing::ReadFile(err_);
  EXPECT_THAT(testing::ReadFile(out_), StartsWith("sent records=60 datagrams=2 elapsed="));
  auto got = rx.Drain(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "127.0.0.2");
}

TEST_F(GenBinary, UsageErrorsExitWith2AndHelpWith0) {
  // Status 2 stands for a command line that was refused, whether for an unknown flag or for two
  // options that do not go together. Help was asked for, so it counts as success and goes to
  // standard output rather than to the error stream.
  EXPECT_EQ(run({"-bogus"}), 2);
  EXPECT_THAT(testing::ReadFile(err_), HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_EQ(run({"-scenario", "flood", "-reflector-port", "123"}), 2);
  EXPECT_THAT(testing::ReadFile(err_),
              HasSubstr("-reflector-port applies only to -scenario reflection"));
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_THAT(testing::ReadFile(out_), HasSubstr("-per-datagram"));
  EXPECT_THAT(testing::ReadFile(out_), HasSubstr("-reflector-port"));
}

TEST_F(GenBinary, RuntimeErrorsExitWith1) {
  // 999 is a valid number to the flag parser; it fails only when held against the size of the /24.
  // That makes it an error of the run, with status 1, and not a usage error with status 2.
  EXPECT_EQ(run({"-src", "192.0.2.0/24", "-sources", "999", "-flows", "1"}), 1);
  EXPECT_THAT(testing::ReadFile(err_), HasSubstr("999 sources exceed the 256 addresses"));
}

}  // namespace
}  // namespace velmora::tools
