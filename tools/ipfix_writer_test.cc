/*
 * Checks the writer from three sides: a whole message against literal bytes, fields picked out of
 * a record by offset, and messages parsed back by testing::IpfixReader. The writers here use the
 * default ExportFormat, so the messages are IPFIX without a sampling announcement. Each message is
 * a view into the test's own buffer, which is reused where a test writes several.
 */
#include "ipfix_writer.h"

#include <array>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ipfix_reader.h"

namespace velmora::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The parse result is dereferenced unchecked, so s must be a valid address literal.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// The numeric fields all hold different values, so two fields swapped on the wire show up in a
// comparison.
FlowSpec sshFlow() {
  return FlowSpec{.Src = ip("192.0.2.7"),
                  .Dst = ip("198.51.100.9"),
                  .Proto = 6,
                  .SPort = 40000,
                  .DPort = 22,
                  .Pkts = 3,
                  .Bytes = 1500,
                  .TCPFlags = 0x12};
}

// Copies the view that Finish returns, which gives the matchers a container that no longer depends
// on the buffer.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The full wire form of a message with the template set and one IPv4 record,
// written out by hand from the message layout.
TEST(IpfixWriter, TemplatesAndOneV4RecordMatchTheHandWrittenBytes) {
  std::array<uint8_t, 512> buf{};
  IpfixWriter w(7);
  w.Begin(buf, 1717243800);  // 0x665b0f98
  ASSERT_TRUE(w.AddTemplates());
  ASSERT_TRUE(w.Add(sshFlow()));
  EXPECT_EQ(w.records(), 1u);
  // The length of 126 is 16 for the message header, 76 for the template set and 34 for the data
  // set.
  const std::vector<uint8_t> want = {
      // message header: version 10, length 126, export time, sequence 0, domain 7
      0x00, 0x0a, 0x00, 0x7e, 0x66, 0x5b, 0x0f, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x07,
      // template set, length 76
      0x00, 0x02, 0x00, 0x4c,
      // template 256, 8 fields: 1/8 2/8 4/1 6/1 7/2 8/4 11/2 12/4
      0x01, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00,
      0x01, 0x00, 0x06, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x0b,
      0x00, 0x02, 0x00, 0x0c, 0x00, 0x04,
      // template 257, 8 fields: 1/8 2/8 4/1 6/1 7/2 27/16 11/2 28/16
      0x01, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00,
      0x01, 0x00, 0x06, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00, 0x1b, 0x00, 0x10, 0x00, 0x0b,
      0x00, 0x02, 0x00, 0x1c, 0x00, 0x10,
      // data set 256, length 34
      0x01, 0x00, 0x00, 0x22,
      // octets 1500, packets 3
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xdc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03,
      // protocol 6, flags 0x12, sport 40000, src 192.0.2.7, dport 22, dst 198.51.100.9
      0x06, 0x12, 0x9c, 0x40, 0xc0, 0x00, 0x02, 0x07, 0x00, 0x16, 0xc6, 0x33, 0x64, 0x09};
  EXPECT_THAT(bytes(w.Finish()), ElementsAreArray(want));
}

TEST(IpfixWriter, V6RecordUsesTemplate257With16ByteAddresses) {
  std::array<uint8_t, 512> buf{};
  IpfixWriter w(1);
  w.Begin(buf, 0);
  FlowSpec f = sshFlow();
  f.Src = ip("2001:db8::7");
  f.Dst = ip("2001:db8:1::9");
  // Add does not ask for templates first, so this message holds only the header and one data set.
  ASSERT_TRUE(w.Add(f));
  std::vector<uint8_t> m = bytes(w.Finish());
  ASSERT_EQ(m.size(), kMessageHeaderLen + kSetHeaderLen + kRecordLenV6);
  // Set id 257 is 0x0101, and the length 0x3a is 58: the 4-byte set header plus the 54-byte
  // record.
  EXPECT_THAT(std::vector<uint8_t>(m.begin() + 16, m.begin() + 20),
              ElementsAre(0x01, 0x01, 0x00, 0x3a));
  // Source at record offset 20, destination port at 36, destination at 38.
  const uint8_t* rec = m.data() + 20;
  EXPECT_EQ(IpAddr::V6(rec + 20), f.Src);
  EXPECT_EQ(rec[36] << 8 | rec[37], 22);
  EXPECT_EQ(IpAddr::V6(rec + 38), f.Dst);
}

TEST(IpfixWriter, SequenceCountsTheRecordsOfEarlierMessages) {
  std::array<uint8_t, 512> buf{};
  IpfixWriter w(1);
  testing::IpfixReader reader;
  std::vector<uint32_t> seqs;
  for (int n : {1, 3, 2}) {
    w.Begin(buf, 0);
    // The template set goes into every message but must not move the sequence, which counts data
    // records only.
    w.AddTemplates();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.Add(sshFlow()));
    auto msg = reader.Read(w.Finish());
    ASSERT_TRUE(msg) << msg.error().Message();
    seqs.push_back(msg->sequence);
  }
  // Each message carries the total before it: 0, then 1, then 1 + 3 = 4. The last message's two
  // records would show only in a fourth.
  EXPECT_THAT(seqs, ElementsAre(0u, 1u, 4u));
}

TEST(IpfixWriter, FamilyChangesOpenNewDataSetsAndRoundTrip) {
  std::array<uint8_t, 1024> buf{};
  IpfixWriter w(9);
  w.Begin(buf, 1700000000);
  ASSERT_TRUE(w.AddTemplates());
  FlowSpec a = sshFlow(), b = sshFlow(), c = sshFlow();
  b.Src = ip("2001:db8::1");
  b.Dst = ip("2001:db8::2");
  // Eight different bytes, so any mistake in the byte order of a 64-bit counter changes the value
  // read back.
  b.Bytes = 0x0102030405060708;
  c.DPort = 25;
  for (const FlowSpec& f : {a, b, b, c}) ASSERT_TRUE(w.Add(f));
  testing::IpfixReader reader;
  auto msg = reader.Read(w.Finish());
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->domain, 9u);
  EXPECT_EQ(msg->export_time, 1700000000u);
  EXPECT_EQ(msg->templateSets, 1);
  // The two IPv6 flows share one set. Returning to IPv4 opens a second set with id 256, as the
  // first is already closed.
  EXPECT_THAT(msg->dataSetIds, ElementsAre(256, 257, 256));
  ASSERT_EQ(msg->records.size(), 4u);
  const FlowSpec want[] = {a, b, b, c};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const FlowSpec& got = msg->records[i];
    EXPECT_EQ(got.Src, want[i].Src);
    EXPECT_EQ(got.Dst, want[i].Dst);
    EXPECT_EQ(got.Proto, want[i].Proto);
    EXPECT_EQ(got.SPort, want[i].SPort);
    EXPECT_EQ(got.DPort, want[i].DPort);
    EXPECT_EQ(got.Pkts, want[i].Pkts);
    EXPECT_EQ(got.Bytes, want[i].Bytes);
    EXPECT_EQ(got.TCPFlags, want[i].TCPFlags);
  }
}

TEST(IpfixWriter, RefusesMixedFamiliesUnsetAddressesAndOverflow) {
  // Exactly 16 + 4 + 2 * 30 = 80 bytes, room for two IPv4 records and nothing more.
  std::array<uint8_t, kMessageHeaderLen + kSetHeaderLen + 2 * kRecordLenV4> buf{};
  IpfixWriter w(1);
  w.Begin(buf, 0);
  FlowSpec mixed = sshFlow();
  mixed.Dst = ip("2001:db8::2");
  EXPECT_FALSE(w.Add(mixed));
  // A default FlowSpec has addresses of neither family, so Add finds no template for it.
  EXPECT_FALSE(w.Add(FlowSpec{}));
  EXPECT_FALSE(w.AddTemplates());  // 76 bytes do not fit
  // The refused calls wrote nothing, so both records still fit.
  EXPECT_TRUE(w.Add(sshFlow()));
  EXPECT_TRUE(w.Add(sshFlow()));
  EXPECT_FALSE(w.Add(sshFlow()));
  EXPECT_EQ(w.records(), 2u);
  // The message fills the buffer to its last byte: a record that ends exactly at the limit is
  // accepted.
  EXPECT_EQ(w.Finish().size(), buf.size());
}

TEST(IpfixWriter, NothingBegunGivesAnEmptyMessage) {
  IpfixWriter w(1);
  EXPECT_FALSE(w.Add(sshFlow()));
  EXPECT_TRUE(w.Finish().empty());
}

}  // namespace
}  // namespace velmora::tools
