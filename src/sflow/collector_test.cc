/*
 * Drives the sFlow collector end to end: most tests bind it to a loopback port, run it on its own
 * thread, send built datagrams from UDP sockets, and read the flow records from the queue it
 * fills. The sender is recognised by the UDP source address, while the agent address inside the
 * datagram is separate data. Waiting for the records of the last datagram sent is also the signal
 * that the earlier ones were handled, so counters are read only after a drain. The queue and
 * whatever the header callback captures are declared before the running thread, so they outlive
 * it.
 */
#include "sflow/collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipfix/testing/udp.h"
#include "sflow/packet_header.h"
#include "sflow/testing/datagram_builder.h"

namespace velmora::sflow {
namespace {

using namespace std::chrono_literals;
using ipfix::testing::DrainN;
using ipfix::testing::UdpSocket;
using testing::Bytes;

// An upper bound on a wait, not a fixed delay: StopAndWait returns as soon as the result is ready.
constexpr auto kWait = 5000ms;

// Runs a collector on its own thread; the destructor cancels and joins.
class Running {
 public:
  // The collector is held by reference and must outlive this object. Run gets the token of stop_,
  // not the one std::jthread could supply, so that StopAndWait can cancel it too.
  explicit Running(Collector& c)
      : thread_([this, &c] { result_.set_value(c.Run(stop_.get_token())); }) {}
  // Only asks for the stop; the join happens when thread_ is destroyed right after. Without this
  // request the join would wait on a Run that nothing had cancelled, since the jthread's own stop
  // source is not the one Run watches.
  ~Running() { stop_.request_stop(); }
  // Gives Run's status, or nullopt if Run has not returned within kWait, so a hang shows up as a
  // failed assertion. Call it once: get() empties the future, and waiting on it again is
  // undefined.
  std::optional<Status> StopAndWait() {
    stop_.request_stop();
    if (done_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  std::stop_source stop_;
  std::promise<Status> result_;
  // Initialised from result_, so it must stay declared after it.
  std::future<Status> done_ = result_.get_future();
  // Must stay the last member: the thread uses stop_ and result_ as soon as it starts, and being
  // destroyed first it is joined while they still exist.
  std::jthread thread_;
};

// A SYN sample at rate to 198.51.100.<last>.
Bytes syn(uint32_t rate, int last) {
  // The last octet must stay within 0 to 255 for the address to parse, which bounds first + n in
  // syns.
  const std::string dst = "198.51.100." + std::to_string(last);
  return testing::FlowSample(
      rate, {testing::RawHeader(
                kHeaderEthernet, 60,
                testing::Cat({testing::Ethernet(0x0800), testing::IPv4(6, "10.0.0.1", dst.c_str()),
                              testing::Tcp(40000, 22, 0x02)}))});
}

// A datagram of n SYN samples at rate, to destinations 198.51.100.<first + i>.
Bytes syns(size_t n, uint32_t rate, uint32_t sequence, int first = 0) {
  std::vector<Bytes> samples;
  // For n = 3 and first = 2 the destinations end in 2, 3 and 4, so a test can tell records apart
  // and check their order.
  for (size_t i = 0; i < n; ++i) samples.push_back(syn(rate, first + int(i)));
  return testing::Datagram(samples, "192.0.2.1", sequence);
}

// A pair that has no entry reads as 0, the same as an entry with count 0.
uint64_t errorCount(const Collector& c, std::string_view sender, Fault f) {
  for (const auto& e : c.Errors()) {
    if (e.sender == sender && e.reason == f) return e.count;
  }
  return 0;
}

TEST(SflowCollector, ListedAgentsOnLoopback) {
  BoundedQueue<FlowRecord> q(256);
  const std::vector<SenderEntry> senders = {{"127.0.0.1", "switch-1"}};
  std::mutex mu;
  std::vector<uint32_t> sequences;
  CollectorOptions opts;
  // Called on the collector's thread, hence the mutex around sequences.
  opts.onHeader = [&](std::string_view sender, const DatagramHeader& h,
                      std::chrono::system_clock::time_point) {
    std::lock_guard lock(mu);
    EXPECT_EQ(sender, "switch-1");
    EXPECT_EQ(h.Agent, testing::Addr("192.0.2.1"));
    sequences.push_back(h.Sequence);
  };
  // Port 0 lets the system pick a free port, which LocalPort() then reports, so parallel runs do
  // not collide.
  auto c = NewSflowCollector("127.0.0.1:0", senders, q, std::move(opts));
  ASSERT_TRUE(c) << c.error().Message();
  Running run(**c);
  UdpSocket listed(AF_INET, "127.0.0.1");
  UdpSocket unlisted(AF_INET, "127.0.0.2");
  ASSERT_TRUE(listed.ok() && unlisted.ok());
  const uint16_t port = (*c)->LocalPort();

  // Record times are whole seconds, so the lower bound is floored too: a datagram arriving at 10.7
  // s is stamped 10, which would be below an unfloored start of 10.6.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Sent first so that its drop has been counted by the time the listed sender's records come out.
  ASSERT_TRUE(unlisted.SendTo("127.0.0.1", port, syns(3, 1, 1)));
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, syns(4, 1, 1)));
  // Starts at destination 4, following 0 to 3 of the previous datagram, so record i must have
  // destination i across both.
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, syns(2, 1, 2, 4)));
  const auto got = DrainN(q, 6, kWait);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Sender, "switch-1");
    EXPECT_EQ(got[i].Dst, testing::Addr(("198.51.100." + std::to_string(i)).c_str()));
    EXPECT_EQ(got[i].TCPFlags, 0x02);
    EXPECT_GE(got[i].TS, before);  // the arrival time
    EXPECT_LE(got[i].TS, std::chrono::system_clock::now());
  }
  EXPECT_EQ((*c)->Dropped(), 1u);
  auto st = run.StopAndWait();
  ASSERT_TRUE(st.has_value());
  // A cancelled Run ends with an error status, kCanceled, and not with success.
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(kCanceled));
  std::lock_guard lock(mu);
  // The unlisted datagram also carried sequence 1, so {1, 1, 2} here would mean the callback ran
  // for it.
  EXPECT_EQ(sequences, (std::vector<uint32_t>{1, 2}));
}

// Garbage and malformed parts are counted per sender and reason, and the
// datagrams after them are still read.
TEST(SflowCollector, CountsFaultsAndGoesOn) {
  BoundedQueue<FlowRecord> q(256);
  const std::vector<SenderEntry> senders = {{"127.0.0.1", "switch-1"}};
  auto c = NewSflowCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  Running run(**c);
  UdpSocket listed(AF_INET, "127.0.0.1");
  const uint16_t port = (*c)->LocalPort();

  // Twelve bytes are enough for the version and address type words, so this fails on its version,
  // "hell" read as a number, and not on its length.
  const Bytes garbage = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
  Bytes cut = syns(2, 1, 2);
  cut.resize(cut.size() - 10);  // the second sample runs past the datagram
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, garbage));
  // Holds version 5 and nothing more; the decoder needs the address type word as well before it
  // looks at the version, so this counts as a short datagram.
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, Bytes{0, 0, 0, 5}));
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, cut));
  ASSERT_TRUE(listed.SendTo(
      "127.0.0.1", port,
      testing::Datagram({testing::CounterSample(), testing::CounterSample(true)}, "192.0.2.1", 3)));
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, syns(3, 1, 4)));
  const auto got = DrainN(q, 4, kWait);
  ASSERT_EQ(got.size(), 4u);  // one from the cut datagram, three after
  EXPECT_EQ(errorCount(**c, "switch-1", Fault::kBadVersion), 1u);
  EXPECT_EQ(errorCount(**c, "switch-1", Fault::kShortDatagram), 1u);
  EXPECT_EQ(errorCount(**c, "switch-1", Fault::kBadSampleLength), 1u);
  // One entry for the sender, summing both counter samples of the datagram.
  ASSERT_EQ((*c)->CounterSamples().size(), 1u);
  EXPECT_EQ((*c)->CounterSamples()[0].count, 2u);
}

TEST(SflowCollector, SamplingRateInForce) {
  BoundedQueue<FlowRecord> q(256);
  // The three senders cover a rate learned from samples, a rate set in the list, and no rate at
  // all; the last is absent from SamplingRates throughout.
  const std::vector<SenderEntry> senders = {
      {"127.0.0.1", "announced"}, {"127.0.0.2", "configured", 50}, {"127.0.0.3", "silent"}};
  auto c = NewSflowCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  // Before any datagram only the configured rate is known.
  ASSERT_EQ((*c)->SamplingRates().size(), 1u);
  EXPECT_EQ((*c)->SamplingRates()[0].sender, "configured");
  EXPECT_EQ((*c)->SamplingRates()[0].rate, 50u);

  // Hands the datagrams to the collector directly, with no thread running and no socket traffic.
  // Both announce rate 10, so the 50 on the third record can only come from the list.
  ASSERT_TRUE((*c)->HandleForTesting(testing::Addr("127.0.0.1"), syns(2, 10, 1)));
  ASSERT_TRUE((*c)->HandleForTesting(testing::Addr("127.0.0.2"), syns(1, 10, 1)));
  std::vector<FlowRecord> got;
  // A default stop token can never be signalled, so it does not cut the wait short.
  q.DrainUntil(got, 3, std::chrono::steady_clock::now() + kWait, std::stop_token());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].SamplingRate, 10u);
  EXPECT_EQ(got[1].SamplingRate, 10u);
  EXPECT_EQ(got[2].SamplingRate, 50u);  // the configured rate overrides the announced one
  const auto rates = (*c)->SamplingRates();
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].sender, "announced");
  EXPECT_EQ(rates[0].rate, 10u);
  EXPECT_EQ(rates[1].sender, "configured");
  EXPECT_EQ(rates[1].rate, 50u);
}

// The allow-list replaced while the collector reads: an added sender is
// accepted, a renamed one counted under its new name, records queued before
// keep the old name, and a list that fails changes nothing.
TEST(SflowCollector, SetSendersWhileRunning) {
  BoundedQueue<FlowRecord> q(64);
  const std::vector<SenderEntry> senders = {{"127.0.0.1", "switch-1"}};
  std::mutex mu;
  std::vector<std::string> headers;  // the sender name of each header seen
  CollectorOptions opts;
  opts.onHeader = [&](std::string_view sender, const DatagramHeader&,
                      std::chrono::system_clock::time_point) {
    std::lock_guard lock(mu);
    headers.emplace_back(sender);
  };
  auto c = NewSflowCollector("127.0.0.1:0", senders, q, std::move(opts));
  ASSERT_TRUE(c) << c.error().Message();
  Collector& col = **c;
  Running run(col);
  UdpSocket one(AF_INET, "127.0.0.1");
  UdpSocket two(AF_INET, "127.0.0.2");
  ASSERT_TRUE(one.ok() && two.ok());
  const uint16_t port = col.LocalPort();
  auto rates = [&col] {
    std::vector<std::string> out;
    for (const auto& s : col.SamplingRates()) {
      out.push_back(std::string(s.sender) + " " + std::to_string(s.rate));
    }
    return out;
  };

  const Bytes garbage = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
  // Not listed yet, so this one is dropped; the same socket is accepted after the list is
  // replaced.
  ASSERT_TRUE(two.SendTo("127.0.0.1", port, syns(1, 4, 1)));
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, garbage));
  ASSERT_TRUE(
      one.SendTo("127.0.0.1", port, testing::Datagram({testing::CounterSample()}, "192.0.2.1", 1)));
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, syns(1, 1, 2)));
  // The single record comes from the last of the four datagrams. Without this wait the list could
  // change before they were read, and their counts would go to the new name.
  const std::vector<FlowRecord> before = DrainN(q, 1, kWait);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(col.Dropped(), 1u);

  const std::vector<SenderEntry> next = {{"127.0.0.1", "switch-1b", 10}, {"127.0.0.2", "switch-2"}};
  ASSERT_TRUE(col.SetSenders(next));
  // The first entry is valid and the second is not, so a list applied entry by entry would show up
  // in the names and rates checked below.
  const std::vector<SenderEntry> bad = {{"127.0.0.3", "switch-3"}, {"not-an-address", "x"}};
  auto refused = col.SetSenders(bad);
  ASSERT_FALSE(refused);
  // rfind at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(refused.error().Message().rfind("sender \"not-an-address\": ", 0), 0u)
      << refused.error().Message();
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, syns(2, 1, 3)));
  ASSERT_TRUE(two.SendTo("127.0.0.1", port, syns(3, 4, 2, 2)));
  const std::vector<FlowRecord> after = DrainN(q, 5, kWait);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(col.Dropped(), 1u) << "the added sender is accepted";

  EXPECT_EQ(before[0].Sender, "switch-1") << "a queued record keeps the name it was given";
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    // The first datagram gave two records and the second three. The renamed sender announces 1 but
    // is configured at 10, while the added one has only its announced 4.
    const bool fromOne = i < 2;
    EXPECT_EQ(after[i].Sender, fromOne ? "switch-1b" : "switch-2");
    EXPECT_EQ(after[i].SamplingRate, fromOne ? 10u : 4u);
  }
  // The old name's rate is gone from this list, whereas its error and counter sample counts below
  // remain.
  EXPECT_EQ(rates(), (std::vector<std::string>{"switch-1b 10", "switch-2 4"}));
  const std::vector<Collector::ErrorCount> errors = col.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sender, "switch-1");
  EXPECT_EQ(errors[0].reason, Fault::kBadVersion);
  EXPECT_EQ(errors[0].count, 1u);
  const std::vector<Collector::SenderCount> counters = col.CounterSamples();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].sender, "switch-1") << "a name no longer listed keeps its counts";
  EXPECT_EQ(counters[0].count, 1u);
  // Declared after the Running object, so the lock is released before the destructor joins a
  // thread whose callback may want it.
  std::lock_guard lock(mu);
  // Four headers from six datagrams: the dropped one and the garbage, whose version is wrong, give
  // none.
  EXPECT_EQ(headers, (std::vector<std::string>{"switch-1", "switch-1", "switch-1b", "switch-2"}));
}

// Golden datagram sequences over loopback: the health the tracker tells per
// sender, from the sequence numbers and uptimes of its agents' datagrams.
TEST(SflowCollector, AgentHealthFromSequenceNumbers) {
  struct Sent {
    const char* agent;
    uint32_t subAgent;
    uint32_t seq;
    uint32_t uptimeMs;
  };
  // Datagrams first..last of one agent and sub-agent, at one uptime.
  auto run = [](std::vector<Sent>& out, uint32_t first, uint32_t last, uint32_t subAgent = 0,
                uint32_t uptimeMs = 600000, const char* agent = "192.0.2.1") {
    for (uint32_t s = first; s <= last; ++s) out.push_back({agent, subAgent, s, uptimeMs});
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Sent>&)> send;
    uint64_t lost, reordered, restarts;
  };
  const Case cases[] = {
      {"in order", [&](auto& d) { run(d, 1, 30); }, 0, 0, 0},
      // Once the stream has moved on past the gap's window, 4..6 are lost.
      {"gap of three",
       [&](auto& d) {
         // Numbers 4, 5 and 6 are skipped, and running on to 30 moves the stream far enough for
         // them to be given up as lost.
         run(d, 1, 3);
         run(d, 7, 30);
       },
       3, 0, 0},
      {"swap within the window",
       [&](auto& d) {
         // Arrives as 10, 12, 11, 13: the late 11 fills the gap, so it counts as one reordered and
         // none lost.
         run(d, 1, 10);
         run(d, 12, 12);
         run(d, 11, 11);
         run(d, 13, 30);
       },
       0, 1, 0},
      // The agent restarts: its uptime goes back, its sequence starts again.
      {"uptime reset",
       [&](auto& d) {
         run(d, 1, 20);
         // Uptime falls from 600000 to 2000 ms as the sequence goes from 20 to 1, which is one
         // restart and not a run of late datagrams.
         run(d, 1, 10, 0, 2000);
       },
       0, 0, 1},
      // The sequence starts again at an uptime that did not go back far.
      {"sequence restart",
       [&](auto& d) {
         run(d, 1000, 1040);
         run(d, 1, 10);
       },
       0, 0, 1},
      // Two sub-agents of one agent, and a second agent, number apart.
      {"sub-agents and agents apart",
       [&](auto& d) {
         // The three streams are interleaved with different numbers and uptimes; tracked as one,
         // they would look like constant gaps and restarts.
         for (uint32_t s = 1; s <= 20; ++s) {
           run(d, s, s, 0);
           run(d, 100 + s, 100 + s, 1, 5000);
           run(d, 900 + s, 900 + s, 0, 7000000, "2001:db8::1");
         }
       },
       0, 0, 0},
      // A gap in one sub-agent is lost even while the other fills nothing.
      {"gap in one sub-agent",
       [&](auto& d) {
         for (uint32_t s = 1; s <= 30; ++s) {
           // Sub-agent 1 skips 5 and 6 while sub-agent 2 sends both, so the loss of 2 appears only
           // if the sub-agents are tracked separately.
           if (s < 5 || s > 6) run(d, s, s, 1);
           run(d, s, s, 2);
         }
       },
       2, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new queue and collector for each case, so the totals start from zero. The longest case
    // sends 60 datagrams of one record each, well within 256.
    BoundedQueue<FlowRecord> q(256);
    const std::vector<SenderEntry> senders = {{"127.0.0.1", "switch-1"}, {"127.0.0.2", "other"}};
    auto c = NewSflowCollector("127.0.0.1:0", senders, q);
    ASSERT_TRUE(c) << c.error().Message();
    Running running(**c);
    UdpSocket sock(AF_INET, "127.0.0.1");
    ASSERT_TRUE(sock.ok());
    std::vector<Sent> sent;
    tc.send(sent);
    const auto before = std::chrono::system_clock::now();
    for (const Sent& d : sent) {
      ASSERT_TRUE(sock.SendTo(
          "127.0.0.1", (*c)->LocalPort(),
          testing::Datagram({syn(1, 0)}, d.agent, d.seq, d.subAgent, std::nullopt, d.uptimeMs)));
    }
    // Each datagram holds one SYN sample, so the number of records equals the number of datagrams
    // sent.
    ASSERT_EQ(DrainN(q, sent.size(), kWait).size(), sent.size());
    const std::vector<Collector::Health> health = (*c)->ExporterHealth();
    // Both listed senders are reported, in list order, including the one that sent nothing.
    ASSERT_EQ(health.size(), 2u);
    const Collector::Health& h = health[0];
    EXPECT_EQ(h.sender, "switch-1");
    EXPECT_EQ(h.lost[size_t(ipfix::SeqUnit::kDatagrams)], tc.lost);
    EXPECT_EQ(h.reordered[size_t(ipfix::SeqUnit::kDatagrams)], tc.reordered);
    EXPECT_EQ(h.restarts, tc.restarts);
    // Losses here are counted in datagrams, so the record unit stays at zero.
    EXPECT_EQ(h.lost[size_t(ipfix::SeqUnit::kRecords)], 0u);
    ASSERT_TRUE(h.lastSeen.has_value());
    // The floor allows for a last-seen time kept to the millisecond.
    EXPECT_GE(*h.lastSeen, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_EQ(health[1].sender, "other");
    EXPECT_FALSE(health[1].lastSeen.has_value());
    EXPECT_EQ(health[1].restarts, 0u);
  }
}

TEST(SflowCollector, SettingErrors) {
  BoundedQueue<FlowRecord> q(4);
  const std::vector<SenderEntry> bad = {{"not-an-address", "x"}};
  auto c = NewSflowCollector("127.0.0.1:0", bad, q);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("sender \"not-an-address\": ", 0), 0u) << c.error().Message();
  const std::vector<SenderEntry> good = {{"127.0.0.1", "x"}};
  // The address has no port, so creation fails at resolving it, after a sender list that is valid.
  auto d = NewSflowCollector("127.0.0.1", good, q);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("resolve \"127.0.0.1\": ", 0), 0u) << d.error().Message();
}

}  // namespace
}  // namespace velmora::sflow
