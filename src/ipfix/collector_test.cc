/*
 * Runs a real Collector on loopback UDP sockets and checks what reaches the flow queue and what
 * the counters say. Datagrams leave a UdpSocket whose 127.0.0.x or ::1 source address picks the
 * allow-list entry, pass through the loop that RunningCollector drives, and come out of the
 * BoundedQueue through DrainN. Since the loop handles datagrams in turn, the records of a later
 * datagram show that the earlier ones were dealt with, so counters are read after them; where the
 * last datagram gives no records, a test polls a counter instead. The queue is declared before the
 * collector and the collector before its runner, because the collector holds a reference to the
 * queue and destruction runs in reverse order.
 */
#include "ipfix/collector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

#include "ipfix/testing/message_builder.h"
#include "ipfix/testing/udp.h"

namespace velmora::ipfix {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::DrainN;
using testing::MessageBuilder;
using testing::RunningCollector;
using testing::UdpSocket;
using testing::V4Template;

// Upper bound for waits that are expected to succeed; it costs time only when a test is failing.
constexpr auto kWait = 5000ms;

std::vector<FlowRecord> flows(size_t n) {
  std::vector<FlowRecord> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i].Src = IpAddr::V4(0xC0000200 + uint32_t(i));
    v[i].Dst = IpAddr::V4(0xC6336401);
    v[i].Proto = 6;
    v[i].SPort = uint16_t(40000 + i);
    v[i].DPort = 443;
    v[i].Pkts = i + 1;
    v[i].Bytes = 100 * (i + 1);
  }
  return v;
}

// A message carrying template 256 and the given records.
Bytes fullMessage(const std::vector<FlowRecord>& v) {
  return MessageBuilder().Templates({V4Template(256)}).Records(256, v).Build();
}
// Decodes only if template 256 was learned from an earlier message; otherwise the set is skipped
// and counted as unknown-template.
Bytes dataOnly(const std::vector<FlowRecord>& v) {
  return MessageBuilder().Records(256, v).Build();
}

// A free UDP port on 127.0.0.1 (bound once, then released).
uint16_t freePort() {
  // The port number is read while the probe still holds it; the probe's destructor then releases
  // it for the caller to bind.
  UdpSocket probe(AF_INET, "127.0.0.1");
  return probe.port();
}

TEST(Collector, AcceptsListedSendersAndCountsOthers) {
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge-1"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  RunningCollector run(**c);
  UdpSocket listed(AF_INET, "127.0.0.1");
  UdpSocket unlisted(AF_INET, "127.0.0.2");
  ASSERT_TRUE(listed.ok() && unlisted.ok());
  const uint16_t port = (*c)->LocalPort();

  // An unlisted exporter's template is not learned: the listed exporter's
  // data set that relies on template 256 yields nothing.
  ASSERT_TRUE(unlisted.SendTo("127.0.0.1", port, fullMessage(flows(2))));
  // Must come between the two full messages: the template has been on the wire once by now, but
  // only from a refused source.
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, dataOnly(flows(3))));
  ASSERT_TRUE(listed.SendTo("127.0.0.1", port, fullMessage(flows(4))));

  auto got = DrainN(q, 4, kWait);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Sender, "edge-1");
    EXPECT_EQ(got[i].Src, flows(4)[i].Src);
    EXPECT_EQ(got[i].Bytes, flows(4)[i].Bytes);
  }
  EXPECT_EQ((*c)->Dropped(), 1u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(Collector, NamesAnUnlistedSenderOnce) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink([&](std::string_view line) {
    // The sink is called from the thread that Run uses for these lines, not from the test's
    // thread.
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line.substr(20));  // without the date and time
  });
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge-1"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  {
    RunningCollector run(**c);
    UdpSocket listed(AF_INET, "127.0.0.1");
    UdpSocket stranger(AF_INET, "127.0.0.2");
    UdpSocket other(AF_INET, "127.0.0.3");
    ASSERT_TRUE(listed.ok() && stranger.ok() && other.ok());
    const uint16_t port = (*c)->LocalPort();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(stranger.SendTo("127.0.0.1", port, fullMessage(flows(1))));
    ASSERT_TRUE(listed.SendTo("127.0.0.1", port, fullMessage(flows(2))));
    // Three bytes are too short to decode, yet this counts as a drop and not as a decoding error,
    // because the allow-list is consulted first.
    ASSERT_TRUE(other.SendTo("127.0.0.1", port, Bytes{1, 2, 3}));
    ASSERT_EQ(DrainN(q, 2, kWait).size(), 2u);
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         (*c)->Dropped() < 4 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ((*c)->Dropped(), 4u);
    run.Stop();
    ASSERT_TRUE(run.Wait(kWait).has_value());  // the lines are written before Run returns
  }
  log::SetSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN datagram from an unlisted sender dropped sender=127.0.0.2\n",
                       "WARN datagram from an unlisted sender dropped sender=127.0.0.3\n",
                   }));
}

TEST(Collector, DualStackWildcardFoldsIPv4Exporters) {
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "v4"}, {"::1", "v6"}};
  auto c = NewCollector(":0", senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  RunningCollector run(**c);
  const uint16_t port = (*c)->LocalPort();

  UdpSocket v4(AF_INET, "127.0.0.1");
  ASSERT_TRUE(v4.SendTo("127.0.0.1", port, fullMessage(flows(2))));
  auto got = DrainN(q, 2, kWait);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Sender, "v4");

  UdpSocket v6(AF_INET6, "::1");
  // The IPv6 half runs only where the ::1 socket could be set up, so a host without that address
  // still passes.
  if (v6.ok()) {
    ASSERT_TRUE(v6.SendTo("::1", port, fullMessage(flows(1))));
    got = DrainN(q, 1, kWait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Sender, "v6");
  }
  EXPECT_EQ((*c)->Dropped(), 0u);
}

// The collector's error counts as "sender reason count" texts.
std::vector<std::string> errors(const Collector& c) {
  // Keeps the order of Errors(), by sender name and then reason, because callers compare the whole
  // list.
  std::vector<std::string> out;
  for (const auto& e : c.Errors()) {
    out.push_back(std::string(e.sender) + " " + std::string(FaultName(e.reason)) + " " +
                  std::to_string(e.count));
  }
  return out;
}

TEST(Collector, MalformedDatagramsAreDroppedAndCounted) {
  BoundedQueue<FlowRecord> q(64);
  // Two exporters under one name share their counts.
  std::vector<SenderEntry> senders = {
      {"127.0.0.1", "edge"}, {"127.0.0.3", "other"}, {"127.0.0.2", "edge"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  RunningCollector run(**c);
  UdpSocket s(AF_INET, "127.0.0.1");
  UdpSocket s2(AF_INET, "127.0.0.2");
  ASSERT_TRUE(s.ok() && s2.ok());
  const uint16_t port = (*c)->LocalPort();
  EXPECT_TRUE((*c)->Errors().empty());

  // A set header with id 256 and length 3. The length includes the 4-byte header itself, so
  // anything below 4 is invalid.
  const Bytes badSet = {0x01, 0x00, 0x00, 0x03};
  // Five bytes of 0xff would also be a wrong version, but the expected counts show that the length
  // is checked first. The empty datagram after it is legal UDP and counts as short too.
  ASSERT_TRUE(s.SendTo("127.0.0.1", port, Bytes(5, 0xff)));
  ASSERT_TRUE(s2.SendTo("127.0.0.1", port, Bytes{}));
  ASSERT_TRUE(s.SendTo("127.0.0.1", port, MessageBuilder().Version(5).Build()));
  // Two data sets whose template is not known yet.
  ASSERT_TRUE(s2.SendTo("127.0.0.1", port,
                        MessageBuilder().Records(300, flows(2)).Records(301, flows(2)).Build()));
  // Good records followed by a bad set: the whole datagram is dropped.
  ASSERT_TRUE(s.SendTo(
      "127.0.0.1", port,
      MessageBuilder().Templates({V4Template(256)}).Records(256, flows(3)).Raw(badSet).Build()));
  // Template 256 has come only in the datagram that was just rejected. That this record decodes
  // shows that a template read before the bad set is kept although the records beside it are
  // discarded.
  ASSERT_TRUE(s.SendTo("127.0.0.1", port, dataOnly(flows(1))));

  auto got = DrainN(q, 1, kWait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SPort, 40000);
  // This is the check that the rejected datagram queued nothing: its first record would also have
  // source port 40000, so the port alone could not tell them apart, but further records would be
  // left here.
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ((*c)->Dropped(), 0u);
  // The short messages came from two addresses, one each, and add up under the shared name.
  // Unknown templates are counted per data set, so one datagram with sets 300 and 301 gives 2.
  // "other" is absent because zero counts are left out.
  EXPECT_EQ(errors(**c),
            (std::vector<std::string>{"edge short-message 2", "edge bad-version 1",
                                      "edge bad-set-length 1", "edge unknown-template 2"}));
}

// The rate in force per sender: a configured rate overrides what the
// exporter announces; without one the announced rate applies, else 1.
TEST(Collector, SamplingRates) {
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {
      {"127.0.0.1", "configured", 500}, {"127.0.0.2", "announcing"}, {"127.0.0.3", "plain"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  auto rates = [&c] {
    std::vector<std::string> out;
    for (const auto& s : (*c)->SamplingRates()) {
      out.push_back(std::string(s.sender) + " " + std::to_string(s.rate));
    }
    return out;
  };
  // Before any datagram a configured rate is already in force, and the other names start at 1.
  EXPECT_EQ(rates(), (std::vector<std::string>{"configured 500", "announcing 1", "plain 1"}));
  RunningCollector run(**c);
  const uint16_t port = (*c)->LocalPort();
  // Options template 400 announces samplingInterval (34) 1000 for the domain.
  Bytes announce = testing::OptionsTemplateBody(400, 1, {{149, 4}, {34, 4}});
  // Values follow the field order of template 400: 1 for the scope field 149 (the observation
  // domain), then 1000 for field 34.
  Bytes record;
  testing::PutUint(record, 1, 4);
  testing::PutUint(record, 1000, 4);
  // Set id 3 marks an options template set. The template, its record and the announcement all
  // precede the flow records, so the rate is known when those are decoded.
  Bytes sampled = MessageBuilder()
                      .Set(3, announce)
                      .Set(400, record)
                      .Templates({V4Template(256)})
                      .Records(256, flows(2))
                      .Build();
  // Each sender's two records are drained before the next one sends, so a batch holds one sender's
  // records. The std::string in the comparison makes it compare text rather than pointers.
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    UdpSocket s(AF_INET, from);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SendTo("127.0.0.1", port,
                         from == std::string("127.0.0.3") ? fullMessage(flows(2)) : sampled));
    auto got = DrainN(q, 2, kWait);
    ASSERT_EQ(got.size(), 2u);
    for (const FlowRecord& f : got) {
      SCOPED_TRACE(f.Sender);
      EXPECT_EQ(f.SamplingRate, f.Sender == "configured"   ? 500u
                                : f.Sender == "announcing" ? 1000u
                                                           : 1u);
      // The pointer difference gives the record's position, so the expected bytes are 100 and 200
      // whether the rate is 1, 500 or 1000.
      EXPECT_EQ(f.Bytes, 100u * (&f - got.data() + 1)) << "records are not scaled themselves";
    }
  }
  // "configured" received the same announcement of 1000 and still reports 500.
  EXPECT_EQ(rates(), (std::vector<std::string>{"configured 500", "announcing 1000", "plain 1"}));
}

// The allow-list replaced while Run reads: a sender added is accepted from
// its next datagram, a renamed one is counted under its new name while
// records queued before keep the old one, a name no longer listed keeps its
// error counts, and a list that fails changes nothing.
TEST(Collector, SetSendersWhileRunning) {
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge-1"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  Collector& col = **c;
  RunningCollector run(col);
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

  ASSERT_TRUE(two.SendTo("127.0.0.1", port, fullMessage(flows(1))));
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, Bytes{0, 10, 0}));  // short: a decoding fault
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, fullMessage(flows(1))));
  // Waiting for this record puts the refused datagram and the short one before the replacement, so
  // the fault is counted under "edge-1" and not "edge-1b".
  const std::vector<FlowRecord> before = DrainN(q, 1, kWait);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(col.Dropped(), 1u);

  std::vector<SenderEntry> next = {{"127.0.0.1", "edge-1b", 10}, {"127.0.0.2", "edge-2"}};
  ASSERT_TRUE(col.SetSenders(next));
  // The first entry is valid on purpose: a list applied entry by entry would already have changed
  // something when the second one fails.
  std::vector<SenderEntry> bad = {{"127.0.0.3", "edge-3"}, {"not-an-address", "x"}};
  EXPECT_FALSE(col.SetSenders(bad));
  ASSERT_TRUE(one.SendTo("127.0.0.1", port, fullMessage(flows(2))));
  ASSERT_TRUE(two.SendTo("127.0.0.1", port, fullMessage(flows(3))));
  const std::vector<FlowRecord> after = DrainN(q, 5, kWait);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(col.Dropped(), 1u) << "the new sender is accepted";

  // Sender is a view into a name the collector owns, so this also reads that name after its entry
  // has left the list.
  EXPECT_EQ(before[0].Sender, "edge-1") << "a queued record keeps the name it was given";
  for (const FlowRecord& f : after) {
    SCOPED_TRACE(f.Bytes);
    const bool fromOne = &f - after.data() < 2;
    EXPECT_EQ(f.Sender, fromOne ? "edge-1b" : "edge-2");
    EXPECT_EQ(f.SamplingRate, fromOne ? 10u : 1u);
  }
  // Rates are listed only for names in force, so "edge-1" is gone here, while the error counts
  // below still hold it.
  EXPECT_EQ(rates(), (std::vector<std::string>{"edge-1b 10", "edge-2 1"}));
  const std::vector<Collector::ErrorCount> errors = col.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sender, "edge-1");
  EXPECT_EQ(errors[0].count, 1u);
}

// Sequence numbers on a real socket: gaps become loss once they are out of
// the reordering window, late datagrams fill their gap, and a restart is no
// loss but drops the exporter's templates. IPFIX counts records, v9 datagrams.
TEST(Collector, ExporterHealth) {
  BoundedQueue<FlowRecord> q(256);
  std::vector<SenderEntry> senders = {
      {"127.0.0.1", "ipfix"}, {"127.0.0.2", "v9"}, {"127.0.0.3", "quiet"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  RunningCollector run(**c);
  UdpSocket a(AF_INET, "127.0.0.1");
  UdpSocket b(AF_INET, "127.0.0.2");
  ASSERT_TRUE(a.ok() && b.ok());
  const uint16_t port = (*c)->LocalPort();
  const auto before = std::chrono::system_clock::now();

  // IPFIX, two records a message, starting at 1000: records 1004-1005 come
  // late, 1010-1011 never.
  std::vector<uint32_t> seqs = {1000, 1002, 1006, 1004, 1008, 1012};
  // Twenty more messages, 1014 to 1052, push the gap at 1010 out of the reordering window; until
  // then it would not yet count as lost.
  for (uint32_t s = 1014; s < 1054; s += 2) seqs.push_back(s);
  for (uint32_t seq : seqs) {
    MessageBuilder m;
    m.Sequence(seq);
    // Only the first message carries the template. The later ones depend on the decoder
    // remembering it, which is what the restart below takes away.
    if (seq == 1000) m.Templates({V4Template(256)});
    ASSERT_TRUE(a.SendTo("127.0.0.1", port, m.Records(256, flows(2)).Build()));
  }
  // v9, one record a packet: packet 2 comes late, 5 never.
  std::vector<uint32_t> packets = {0, 1, 3, 2, 4, 6};
  for (uint32_t p = 7; p < 27; ++p) packets.push_back(p);
  for (uint32_t seq : packets) {
    testing::V9Builder m;
    // Uptime grows by 1 s a packet, from 600 s to 626 s. Packet 2 arrives after packet 3 with an
    // uptime 1 s lower, and the expected single restart shows that so small a step back is not
    // taken for one.
    m.Sequence(seq).Uptime(600000 + 1000 * seq);
    if (seq == 0) m.Templates({V4Template(256)});
    ASSERT_TRUE(b.SendTo("127.0.0.1", port, m.Records(256, flows(1)).Build()));
  }
  // 26 IPFIX messages of two records and 26 v9 packets of one make 78 records. Having them all
  // means that both streams were handled before the restarts are sent.
  ASSERT_EQ(DrainN(q, 2 * seqs.size() + packets.size(), kWait).size(),
            2 * seqs.size() + packets.size());

  // Both restart: IPFIX from sequence 0, v9 with its uptime back at 1 s.
  // Their data without templates is now of unknown templates.
  ASSERT_TRUE(
      a.SendTo("127.0.0.1", port, MessageBuilder().Sequence(0).Records(256, flows(2)).Build()));
  ASSERT_TRUE(
      b.SendTo("127.0.0.1", port,
               testing::V9Builder().Sequence(0).Uptime(1000).Records(256, flows(1)).Build()));
  // The datagrams after the restart give no records to wait for, so their error counts are polled,
  // one entry per sender.
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       errors(**c).size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(errors(**c),
            (std::vector<std::string>{"ipfix unknown-template 1", "v9 unknown-template 1"}));
  const auto after = std::chrono::system_clock::now();

  const std::vector<Collector::Health> h = (*c)->ExporterHealth();
  ASSERT_EQ(h.size(), 3u);
  const size_t rec = size_t(SeqUnit::kRecords), dg = size_t(SeqUnit::kDatagrams);
  EXPECT_EQ(h[0].sender, "ipfix");
  // Records 1010 and 1011 are lost. Comparing the whole array also checks that nothing was booked
  // as lost datagrams.
  EXPECT_EQ(h[0].lost, (std::array<uint64_t, kSeqUnits>{2, 0}));
  // Counted in records, not messages: the one late message brought 1004 and 1005.
  EXPECT_EQ(h[0].reordered[rec], 2u);
  EXPECT_EQ(h[0].restarts, 1u);
  EXPECT_EQ(h[1].sender, "v9");
  EXPECT_EQ(h[1].lost[dg], 1u);
  EXPECT_EQ(h[1].lost[rec], 0u);
  EXPECT_EQ(h[1].reordered[dg], 1u);
  EXPECT_EQ(h[1].restarts, 1u);
  for (size_t i : {0, 1}) {
    ASSERT_TRUE(h[i].lastSeen);
    // The arrival time is kept in whole milliseconds, so it can read up to 1 ms earlier than a
    // finer clock value taken just before it.
    EXPECT_GE(*h[i].lastSeen, before - 1ms);
    EXPECT_LE(*h[i].lastSeen, after);
  }
  // A listed sender that never sent anything still has its entry, with no time and zero counts.
  EXPECT_FALSE(h[2].lastSeen);
  EXPECT_EQ(h[2].lost, (std::array<uint64_t, kSeqUnits>{}));
}

TEST(Collector, LaterEntryWithSameAddressWins) {
  BoundedQueue<FlowRecord> q(64);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "first"}, {"127.0.0.1", "second"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  RunningCollector run(**c);
  UdpSocket s(AF_INET, "127.0.0.1");
  ASSERT_TRUE(s.SendTo("127.0.0.1", (*c)->LocalPort(), fullMessage(flows(1))));
  auto got = DrainN(q, 1, kWait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Sender, "second");
}

TEST(Collector, CancelWhileQueueIsFull) {
  BoundedQueue<FlowRecord> q(1);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge"}};
  auto c = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(c);
  RunningCollector run(**c);
  UdpSocket s(AF_INET, "127.0.0.1");
  ASSERT_TRUE(s.SendTo("127.0.0.1", (*c)->LocalPort(), fullMessage(flows(5))));
  // With room for one record, taking the first leaves the collector inside
  // its put with at least three records to go.
  ASSERT_EQ(DrainN(q, 1, kWait).size(), 1u);
  run.Stop();
  auto result = run.Wait(kWait);
  ASSERT_TRUE(result.has_value()) << "Run did not return after cancellation";
  // Two levels: the optional says whether Run returned in time, and the Status inside it must be a
  // failure, since cancellation is reported as an error.
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(kCanceled));
}

TEST(Collector, CancelWhileReadingClosesTheSocket) {
  BoundedQueue<FlowRecord> q(4);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge"}};
  // A fixed port rather than port 0, because the same address has to be bound a second time below.
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto c = NewCollector(listen, senders, q);
  ASSERT_TRUE(c) << c.error().Message();
  RunningCollector run(**c);
  // Nothing was sent, so neither a datagram nor a full queue can end the wait; Run has to return
  // because of the stop alone.
  run.Stop();
  auto result = run.Wait(kWait);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(kCanceled));
  EXPECT_EQ(result->error().Message(), "context canceled");
  // The socket is closed: the port can be bound again while the collector lives.
  auto again = NewCollector(listen, senders, q);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(Collector, ConstructionErrors) {
  BoundedQueue<FlowRecord> q(4);
  // Stays open for the whole test, so that its port is in use when the "address in use" row tries
  // to bind it.
  UdpSocket taken(AF_INET, "127.0.0.1");
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.port());
  // Taken from the parser itself, so the test pins the "sender" prefix and the quoting but not the
  // parser's wording.
  const std::string badIpErr = IpAddr::Parse("10.0.0.300").error().Message();
  struct Row {
    const char* name;
    std::string listen;
    std::vector<SenderEntry> senders;
    std::string err;     // exact text, when the cause is ours
    std::string prefix;  // or the start of it, when the cause is the system's
  };
  std::vector<Row> rows = {
      {"no port", "127.0.0.1", {}, "resolve \"127.0.0.1\": missing port in address", ""},
      {"empty port", "127.0.0.1:", {}, "resolve \"127.0.0.1:\": missing port in address", ""},
      {"port out of range",
       "127.0.0.1:70000",
       {},
       "resolve \"127.0.0.1:70000\": invalid port \"70000\"",
       ""},
      {"unbracketed IPv6", "::1:4739", {}, "resolve \"::1:4739\": too many colons in address", ""},
      {"unknown service",
       "127.0.0.1:no-such-service",
       {},
       "",
       "resolve \"127.0.0.1:no-such-service\": "},
      {"address in use",
       takenAddr,
       {},
       "listen \"" + takenAddr + "\": bind: address already in use",
       ""},
      {"address not local",
       "192.0.2.1:0",
       {},
       "",
       "listen \"192.0.2.1:0\": bind: cannot assign requested address"},
      {"sender not an address",
       "127.0.0.1:0",
       {{"127.0.0.1", "a"}, {"10.0.0.300", "b"}},
       "sender \"10.0.0.300\": " + badIpErr,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewCollector(r.listen, r.senders, q);
    ASSERT_FALSE(c);
    if (!r.err.empty()) {
      EXPECT_EQ(c.error().Message(), r.err);
    } else {
      EXPECT_EQ(c.error().Message().substr(0, r.prefix.size()), r.prefix) << c.error().Message();
    }
  }
}

TEST(Collector, BadSenderEntryFreesThePort) {
  BoundedQueue<FlowRecord> q(4);
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<SenderEntry> bad = {{"10.0.0.300", "x"}};
  // The address can be bound, so only the sender entry makes this fail. The second NewCollector on
  // the same port then succeeds only if the failed one left no socket open.
  auto c = NewCollector(listen, bad, q);
  ASSERT_FALSE(c);
  std::vector<SenderEntry> good = {{"127.0.0.1", "x"}};
  auto again = NewCollector(listen, good, q);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(Collector, CountsWhatTheKernelDropped) {
  BoundedQueue<FlowRecord> q(1 << 16);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge"}};
  // The smallest receive buffer the kernel allows: a burst sent before the
  // collector reads overflows it.
  auto c = NewCollector("127.0.0.1:0", senders, q, CollectorOptions{.rcvbuf = 1});
  ASSERT_TRUE(c) << c.error().Message();
  UdpSocket s(AF_INET, "127.0.0.1");
  ASSERT_TRUE(s.ok());
  const uint16_t port = (*c)->LocalPort();
  // Every copy carries the template, so whichever datagrams survive the overflow can be decoded on
  // their own.
  const Bytes msg = fullMessage(flows(10));
  constexpr size_t kBurst = 200;
  for (size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(s.SendTo("127.0.0.1", port, msg));
  // Started only after the burst: a reader running earlier would empty the buffer while it fills,
  // and perhaps nothing would be dropped.
  RunningCollector run(**c);
  // This wait is meant to run out, as 2000 records should never arrive, hence the shorter limit
  // than kWait. The queue has room for 65536, so a shortfall comes from the socket and not from
  // the queue.
  const size_t early = DrainN(q, kBurst * 10, 500ms).size();
  ASSERT_LT(early, kBurst * 10) << "the burst fitted the buffer";
  // The kernel's count arrives with the next datagram read.
  ASSERT_TRUE(s.SendTo("127.0.0.1", port, msg));
  ASSERT_EQ(DrainN(q, 10, kWait).size(), 10u);
  // Ten records stand for one datagram: if 30 came early, 3 of the 200 were read and the kernel
  // must report 197 dropped.
  EXPECT_EQ((*c)->SocketDrops(), kBurst - early / 10);
}

TEST(Collector, ReceiveBufferOption) {
  BoundedQueue<FlowRecord> q(4);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "edge"}};
  auto def = NewCollector("127.0.0.1:0", senders, q);
  ASSERT_TRUE(def);
  auto big = NewCollector("127.0.0.1:0", senders, q, CollectorOptions{.rcvbuf = 4 << 20});
  ASSERT_TRUE(big);
  // Only the order is compared, because the kernel may adjust or cap the 4 MiB asked for. The size
  // is known from construction, so Run is not needed.
  EXPECT_GT((*big)->ReceiveBufferSize(), (*def)->ReceiveBufferSize());
}

}  // namespace
}  // namespace velmora::ipfix
