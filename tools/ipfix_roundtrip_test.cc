// The generator's messages read back by the daemon's own decoder.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "ipfix/decoder.h"
#include "ipfix_writer.h"
#include "traffic.h"

namespace velmora::tools {
namespace {

struct Row {
  std::string name;
  Scenario scenario;
  std::string src, dst;
};

// Every scenario, IPv4 and IPv6: each record decodes to exactly the flow written,
// with the message's export time, the exporter's name and the TCP flags present.
TEST(IpfixRoundTrip, DecoderReadsEveryScenarioAsWritten) {
  const std::vector<Row> rows = {
      {"scan", Scenario::kScan, "192.0.2.7", "198.51.100.0/24"},
      {"bruteforce v6", Scenario::kBruteforce, "2001:db8:1::/64", "2001:db8:2::/48"},
      {"smtp", Scenario::kSmtp, "192.0.2.0/24", "203.0.113.0/24"},
      {"flood", Scenario::kFlood, "10.0.0.0/8", "198.51.100.9"},
      {"synflood v6", Scenario::kSynflood, "2001:db8:66::/56", "2001:db8::80"},
      {"reflection", Scenario::kReflection, "10.2.0.0/16", "198.51.100.20"},
      {"mix", Scenario::kMix, "10.0.0.0/8", "198.51.100.0/24"},
      {"clients v6", Scenario::kClients, "2001:db8:1::/48", "2001:db8:2::/48"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrafficOptions o;
    o.scenario = row.scenario;
    o.src = *ParseAddrOrPrefix(row.src);
    o.dst = *ParseAddrOrPrefix(row.dst);
    auto traffic = TrafficSource::Make(o);
    ASSERT_TRUE(traffic) << traffic.error().Message();
    // A new decoder for each scenario, so a row cannot pass on templates learned from the row
    // before.
    ipfix::Decoder decoder;
    IpfixWriter writer(3);
    // The size of an array must be a constant expression, so MessageLen has to stay constexpr. The
    // same buffer serves the IPv4 and the IPv6 rows.
    std::array<uint8_t, MessageLen(30, true)> buf{};
    for (int msg = 0; msg < 3; ++msg) {
      // The time moves on by one second per message, so a decoder that kept the first message's
      // time would fail on the second.
      writer.Begin(buf, 1717243800 + msg);
      if (msg == 0) {  // later messages rely on the stored templates
        ASSERT_TRUE(writer.AddTemplates());
      }
      std::vector<FlowSpec> sent;
      for (int i = 0; i < 30; ++i) {
        sent.push_back(traffic->Next());
        ASSERT_TRUE(writer.Add(sent.back()));
      }
      // The finished message lies in buf, which the next Begin reuses, so it is decoded before the
      // loop goes round.
      auto decoded = decoder.DecodeMessage("router-1", writer.Finish());
      ASSERT_FALSE(decoded.err) << decoded.err->Message();
      ASSERT_EQ(decoded.records.size(), sent.size());
      // Compared index by index: the records must also come back in the order they were added.
      for (size_t i = 0; i < sent.size(); ++i) {
        const ipfix::FlowRecord& r = decoded.records[i];
        const FlowSpec& f = sent[i];
        EXPECT_EQ(r.Sender, "router-1");
        EXPECT_EQ(r.TS.time_since_epoch().count(), 1717243800 + msg);
        EXPECT_EQ(r.Src, f.Src);
        EXPECT_EQ(r.Dst, f.Dst);
        EXPECT_EQ(r.Proto, f.Proto);
        EXPECT_EQ(r.SPort, f.SPort);
        EXPECT_EQ(r.DPort, f.DPort);
        EXPECT_EQ(r.Pkts, f.Pkts);
        EXPECT_EQ(r.Bytes, f.Bytes);
        EXPECT_EQ(r.TCPFlags, f.TCPFlags);
        // Holds for UDP flows as well, where the flags are zero: a field that was sent as 0 must
        // be told apart from one that was absent.
        EXPECT_TRUE(r.HasFlags);
      }
    }
  }
}

// Both protocol versions, with and without a sampling announcement: the
// records decode as written, carrying the rate announced, and the template
// and options records of later messages are remembered.
TEST(IpfixRoundTrip, VersionsAndSamplingAnnouncements) {
  struct FormatRow {
    const char* name;
    // Protocol version first, then the sampling rate, where 1 means that nothing is announced.
    ExportFormat format;
    uint32_t wantRate;
  };
  const FormatRow rows[] = {
      {"IPFIX", {10, 1}, 1},
      {"IPFIX sampled 1 in 1000", {10, 1000}, 1000},
      {"NetFlow v9", {9, 1}, 1},
      {"NetFlow v9 sampled 1 in 512", {9, 512}, 512},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.name);
    TrafficOptions o;
    o.scenario = Scenario::kMix;
    o.src = *ParseAddrOrPrefix("10.0.0.0/8");
    o.dst = *ParseAddrOrPrefix("198.51.100.0/24");
    auto traffic = TrafficSource::Make(o);
    ASSERT_TRUE(traffic);
    ipfix::Decoder decoder;
    IpfixWriter writer(5, row.format);
    // Exactly the room for templates, any announcement and 20 IPv4 records; the size check below
    // expects the first message to fill it to the last byte.
    std::vector<uint8_t> buf(MessageLen(20, false, row.format));
    for (int msg = 0; msg < 2; ++msg) {
      writer.Begin(buf, 1717243800 + msg);
      if (msg == 0) {
        ASSERT_TRUE(writer.AddTemplates());
      }
      std::vector<FlowSpec> sent;
      for (int i = 0; i < 20; ++i) {
        sent.push_back(traffic->Next());
        ASSERT_TRUE(writer.Add(sent.back()));
      }
      std::span<const uint8_t> m = writer.Finish();
      // MessageLen(0, ...) is the part that does not depend on the records, templates included.
      // The second message has none, so that part shrinks to the message header (20 bytes in v9,
      // 16 in IPFIX) and the 4-byte header of the data set.
      EXPECT_EQ(m.size(), msg == 0 ? buf.size()
                                   : buf.size() - MessageLen(0, false, row.format) +
                                         (row.format.version == 9 ? 20 : 16) + 4);
      // The version is a 16-bit big-endian field, so its low byte is the second one.
      EXPECT_EQ(m[1], row.format.version);
      if (row.format.version == 9) {
        // Where IPFIX holds the message length in these two bytes, v9 holds a count of records,
        // and template records are included: 22 in the first message, 24 with a sampling
        // announcement, then 20.
        const unsigned count = unsigned(m[2] << 8 | m[3]);
        const unsigned sequence = unsigned(m[12] << 24 | m[13] << 16 | m[14] << 8 | m[15]);
        EXPECT_EQ(count, 20u + (msg == 0 ? (row.wantRate > 1 ? 4u : 2u) : 0u));
        // In v9 the sequence number counts messages, unlike IPFIX, where it counts data records: 0
        // and then 1 here, not 0 and 20.
        EXPECT_EQ(sequence, unsigned(msg));
      }
      auto decoded = decoder.DecodeMessage("router-1", m);
      ASSERT_FALSE(decoded.err) << decoded.err->Message();
      ASSERT_EQ(decoded.records.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(decoded.records[i].Src, sent[i].Src);
        EXPECT_EQ(decoded.records[i].Bytes, sent[i].Bytes);
        // The second message repeats no announcement, so its rate comes from what the decoder
        // remembered. The byte counts above equal those sent, which shows that the rate is
        // reported beside them and not multiplied in.
        EXPECT_EQ(decoded.records[i].SamplingRate, row.wantRate);
        EXPECT_EQ(decoded.records[i].TS.time_since_epoch().count(), 1717243800 + msg);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::tools
