/*
 * Checks the flow decoder through its public calls: the tests build IPFIX or NetFlow v9 datagrams,
 * feed them to a Decoder and compare the records, the error text or the Report counters with
 * values worked out by hand. Builders from the testing header supply the bulk of the input, while
 * two golden datagrams are spelled out in bytes. A Decoder remembers templates, rates and samplers
 * between messages, so the tables that decode take a fresh one per row. Where that memory is the
 * subject, one Decoder gets several messages in a fixed order. Offsets in expected errors follow
 * from the wire sizes of the helper templates and records.
 */
#include "ipfix/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ipfix/testing/message_builder.h"

namespace velmora::ipfix {
namespace {

using testing::Bytes;
using testing::FieldSpec;
using testing::MessageBuilder;
using testing::PutUint;
using testing::Template;
using testing::V4Template;
using testing::V6Template;

// Equal to 0x6553f100, the four export time bytes in both hand-written datagrams, so built and
// hand-written messages carry the same time.
constexpr uint32_t kExportTime = 1700000000;
const std::chrono::sys_seconds kTS{std::chrono::seconds(kExportTime)};

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// Builds the input side of a comparison. Sender, TS and HasFlags are left at their defaults;
// expected() below sets them to what the decoder must add.
FlowRecord flow(std::string_view src, std::string_view dst, uint8_t proto, uint16_t sport,
                uint16_t dport, uint64_t pkts, uint64_t bytes, uint8_t flags) {
  FlowRecord f;
  f.Src = ip(src);
  f.Dst = ip(dst);
  f.Proto = proto;
  f.SPort = sport;
  f.DPort = dport;
  f.Pkts = pkts;
  f.Bytes = bytes;
  f.TCPFlags = flags;
  return f;
}

// What the decoder should make of f, sent by sender in a message of kExportTime.
FlowRecord expected(FlowRecord f, std::string_view sender) {
  // This stores a view, not a copy, so the name passed in must outlive the returned record. The
  // tests here pass string literals.
  f.Sender = sender;
  f.TS = kTS;
  // HasFlags tells that the flags element was in the template, not that a flag was set. A UDP flow
  // sent with flags 0 is therefore still expected with HasFlags true, and this helper fits only
  // records sent with templates that include the flags.
  f.HasFlags = true;
  return f;
}

// An empty string stands for success, which lets a table row give its expected error as plain text
// and use "" when none may occur.
std::string errText(const Decoder::Decoded& d) { return d.err ? d.err->Message() : ""; }

// Sends IPv4 and IPv6 flows in one datagram, with both templates ahead of the two data sets.
// Records must come out in set order, and within a set in record order, so the IPv6 flow is the
// third. The check on Src.Is6 makes sure its address keeps the 16-byte family.
TEST(Decoder, GoldenDatagramWithBothFamilies) {
  const std::vector<FlowRecord> v4 = {
      flow("192.0.2.1", "198.51.100.7", 6, 40000, 443, 12, 9000, 0x1b),
      flow("192.0.2.2", "198.51.100.8", 17, 5353, 53, 1, 76, 0),
  };
  const std::vector<FlowRecord> v6 = {
      flow("2001:db8::1", "2001:db8:1::2", 6, 1234, 22, 3, 180, 0x02),
  };
  Bytes msg = MessageBuilder(kExportTime, 7)
                  .Templates({V4Template(256), V6Template(257)})
                  .Records(256, v4)
                  .Records(257, v6)
                  .Build();
  Decoder d;
  auto got = d.DecodeMessage("edge-1", msg);
  ASSERT_FALSE(got.err) << got.err->Message();
  std::vector<FlowRecord> want = {expected(v4[0], "edge-1"), expected(v4[1], "edge-1"),
                                  expected(v6[0], "edge-1")};
  EXPECT_EQ(got.records, want);
  EXPECT_TRUE(got.records[2].Src.Is6());
}

// A fixed datagram written out byte by byte, so the builder itself is checked.
TEST(Decoder, GoldenBytes) {
  // The lengths add up as 16 bytes of header, 20 of template set and 16 of data set, 52 in all.
  // One record takes 4 + 2 + 4 = 10 bytes, and with the 4-byte set header that leaves 2 bytes of
  // padding, too few for a second record. Adding a field means changing the message length, both
  // set lengths and the field count together.
  const Bytes msg = {
      0x00, 0x0a, 0x00, 0x34, 0x65, 0x53, 0xf1, 0x00,  // version 10, length 52, export time
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2a,  // sequence 1, domain 42
      0x00, 0x02, 0x00, 0x14,                          // template set, length 20
      0x01, 0x00, 0x00, 0x03,                          // template 256, 3 fields
      0x00, 0x08, 0x00, 0x04,                          // sourceIPv4Address, 4
      0x00, 0x0b, 0x00, 0x02,                          // destinationTransportPort, 2
      0x00, 0x02, 0x00, 0x04,                          // packetDeltaCount, 4
      0x01, 0x00, 0x00, 0x10,                          // data set 256, length 16
      0x0a, 0x01, 0x02, 0x03, 0x01, 0xbb, 0x00, 0x00, 0x00, 0x05,  // 10.1.2.3, 443, 5
      0x00, 0x00,                                                  // padding
  };
  Decoder d;
  auto got = d.DecodeMessage("r1", msg);
  ASSERT_FALSE(got.err);
  // Stops the test here when the count is wrong, since the lines below index the first record.
  ASSERT_EQ(got.records.size(), 1u);
  FlowRecord want;
  want.Sender = "r1";
  want.TS = std::chrono::sys_seconds(std::chrono::seconds(0x6553f100));
  want.Src = ip("10.1.2.3");
  want.DPort = 443;
  want.Pkts = 5;
  // Comparing the whole record also proves that fields the template lacks stay at their defaults:
  // HasFlags is not set here, because no flags element was announced.
  EXPECT_EQ(got.records[0], want);
  EXPECT_FALSE(got.records[0].Dst.IsValid());
}

// Pins the exact error texts and which records survive an error. The offsets come from fixed
// sizes: the header takes 16 bytes, the template set 4 + 4 + 8 * 4 = 40, and one record 30 bytes
// plus a 4-byte set header. The data set thus starts at 56 and whatever follows it at 90.
TEST(Decoder, MessageErrors) {
  const Bytes templ = testing::TemplateBody({V4Template(256)});
  Bytes oneRecord;
  testing::PutRecord(oneRecord, flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5));
  // A set header for id 256 whose length is 3. A set's length counts its own 4-byte header, so any
  // value below 4 is invalid; accepting 0 would keep the walk at the same offset forever.
  const Bytes setHeaderLen3 = {0x01, 0x00, 0x00, 0x03};
  struct Row {
    const char* name;
    Bytes msg;
    std::string err;
    size_t records;
  };
  Bytes v5 = MessageBuilder().Version(5).Build();
  // The header claims 200 bytes, but the datagram has 16 + 134 = 150, which gives both numbers in
  // the expected text.
  Bytes len200 = MessageBuilder().Length(200).Raw(Bytes(134, 0)).Build();
  // The 15 zero bytes would read as version 0, yet the expected error is the short one, so size is
  // checked before version. In the row that runs past the message, the declared length is 30 + 5 =
  // 35 while 34 bytes are there, one too many. A header length of 8 or 16 leaves no room for sets
  // and is no error. Three trailing bytes cannot hold a set header, so they end the walk quietly.
  std::vector<Row> rows = {
      {"empty datagram", {}, "short message (0 bytes)", 0},
      {"15 bytes", Bytes(15, 0), "short message (15 bytes)", 0},
      {"version 5", v5, "unsupported version 5", 0},
      {"version 9 shorter than its header",
       Bytes{0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "short message (19 bytes)",
       0},
      {"length beyond datagram", len200, "message length 200 exceeds datagram 150", 0},
      {"set length 3 after header", MessageBuilder().Raw(setHeaderLen3).Build(),
       "bad set length 3 at offset 16", 0},
      {"set running past the message",
       MessageBuilder().Set(2, templ).Set(256, oneRecord, uint16_t(oneRecord.size() + 5)).Build(),
       "bad set length 35 at offset 56", 0},
      {"records before a bad set are kept",
       MessageBuilder().Set(2, templ).Set(256, oneRecord).Raw(setHeaderLen3).Build(),
       "bad set length 3 at offset 90", 1},
      {"set length 0", MessageBuilder().Set(2, templ).Set(256, oneRecord).Set(256, {}, 0).Build(),
       "bad set length 0 at offset 90", 1},
      {"header length below 16", MessageBuilder().Length(8).Set(2, templ).Build(), "", 0},
      {"header length 16 hides the sets", MessageBuilder().Length(16).Set(2, templ).Build(), "", 0},
      {"bytes behind the header length are ignored",
       MessageBuilder()
           .Set(2, templ)
           .Set(256, oneRecord)
           .Length(56 + 34)
           .Raw(setHeaderLen3)
           .Build(),
       "", 1},
      {"three bytes left end the walk",
       MessageBuilder().Set(2, templ).Set(256, oneRecord).Raw(Bytes{1, 0, 0}).Build(), "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new Decoder per row keeps template 256 from one row from making data readable in the next.
    Decoder d;
    auto got = d.DecodeMessage("r1", r.msg);
    EXPECT_EQ(errText(got), r.err);
    EXPECT_EQ(got.records.size(), r.records);
  }
}

// Decode says why records were lost: the fault of a datagram that failed, and
// the data sets skipped in one that decoded.
TEST(Decoder, ReportsWhyRecordsWereLost) {
  // Only some rows include this template set; whether it comes before or after a data set decides
  // if that set counts as unknown.
  const Bytes templ = testing::TemplateBody({V4Template(256)});
  const std::vector<FlowRecord> one = {flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5)};
  const Bytes setHeaderLen3 = {0x01, 0x00, 0x00, 0x03};
  struct Row {
    const char* name;
    Bytes msg;
    // Compared only for rows that fail, because Report::fault starts as kShortMessage and means
    // nothing after a success.
    std::optional<Fault> fault;  // nullopt: decodes
    uint32_t unknown, badField;
    size_t records;
  };
  // Counters must hold even when the datagram fails: set 300 is counted as unknown before the bad
  // length is met. In the variable-length row, the first record is protocol 6 plus a 3-byte text.
  // The second claims 9 bytes with 1 left, so that set is cut after one record. The following set
  // 256 is still visited and counts as unknown, as this row announces only template 257.
  const std::vector<Row> rows = {
      {"short", Bytes(15, 0), Fault::kShortMessage, 0, 0, 0},
      {"version 5", MessageBuilder().Version(5).Build(), Fault::kBadVersion, 0, 0, 0},
      {"length beyond datagram", MessageBuilder().Length(200).Raw(Bytes(134, 0)).Build(),
       Fault::kBadMessageLength, 0, 0, 0},
      {"bad set length after an unknown data set",
       MessageBuilder().Records(300, one).Raw(setHeaderLen3).Build(), Fault::kBadSetLength, 1, 0,
       0},
      {"two data sets before their template, one after",
       MessageBuilder().Records(256, one).Records(256, one).Set(2, templ).Records(256, one).Build(),
       std::nullopt, 2, 0, 1},
      {"variable-length field past its set, then an unknown data set",
       MessageBuilder()
           .Set(2, testing::TemplateBody({{257, {{4, 1}, {99, 65535}}}}))
           .Set(257, Bytes{6, 3, 'a', 'b', 'c', 17, 9, 'x'})
           .Records(256, one)
           .Build(),
       std::nullopt, 1, 1, 1},
      {"template set and options template set only",
       MessageBuilder().Set(2, templ).Set(3, Bytes(8, 0)).Build(), std::nullopt, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    std::vector<FlowRecord> out;
    const Decoder::Report got = d.Decode("r1", r.msg, out);
    EXPECT_EQ(got.status.has_value(), !r.fault.has_value());
    if (r.fault) {
      // Comparing names instead of enum values makes a failing test print readable words.
      EXPECT_EQ(FaultName(got.fault), FaultName(*r.fault));
    }
    EXPECT_EQ(got.unknownTemplateSets, r.unknown);
    EXPECT_EQ(got.badFieldLengthSets, r.badField);
    EXPECT_EQ(out.size(), r.records);
  }
}

TEST(Decoder, OutputVectorIsReplacedAndReused) {
  Decoder d;
  std::vector<FlowRecord> v4(5, flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5));
  Bytes msg = MessageBuilder().Templates({V4Template(256)}).Records(256, v4).Build();
  // Starts with 100 stale entries, so a size of 5 afterwards shows that the decoder replaced them
  // instead of appending. The room for 100 also means that no later call needs to grow the vector.
  std::vector<FlowRecord> out(100);
  ASSERT_TRUE(d.DecodeMessage("r1", msg, out));
  EXPECT_EQ(out.size(), 5u);
  const FlowRecord* data = out.data();
  ASSERT_TRUE(d.DecodeMessage("r1", msg, out));
  EXPECT_EQ(out.size(), 5u);
  // The same buffer address after the second call shows that capacity is kept, which callers that
  // reuse the vector rely on to avoid allocating per datagram.
  EXPECT_EQ(out.data(), data);  // no reallocation
  // The vector still holds 5 records at this point, so the check below proves that a failure
  // clears old output. Otherwise a caller could take the previous datagram's records for new ones.
  Status bad = d.DecodeMessage("r1", Bytes(3, 0), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "short message (3 bytes)");
  EXPECT_TRUE(out.empty());
}

// Sends the same data datagram before and after its template. The first one is lost without an
// error, and the last result holds exactly one record, so the decoder does not queue early data
// and replay it once the template arrives.
TEST(Decoder, DataBeforeTemplateIsLostThenDecoded) {
  Decoder d;
  std::vector<FlowRecord> v4 = {flow("192.0.2.1", "192.0.2.2", 17, 1, 2, 3, 4, 0)};
  Bytes data = MessageBuilder().Records(256, v4).Build();
  auto before = d.DecodeMessage("r1", data);
  EXPECT_FALSE(before.err);
  EXPECT_TRUE(before.records.empty());
  ASSERT_FALSE(d.DecodeMessage("r1", MessageBuilder().Templates({V4Template(256)}).Build()).err);
  auto after = d.DecodeMessage("r1", data);
  EXPECT_FALSE(after.err);
  EXPECT_EQ(after.records, std::vector<FlowRecord>{expected(v4[0], "r1")});
}

TEST(Decoder, TemplatesAreHeldApartPerExporterAndDomain) {
  Decoder d;
  // Exporter a: template 256 is (protocol, source port); exporter b: (source port, protocol).
  ASSERT_FALSE(
      d.DecodeMessage("a", MessageBuilder().Templates({{256, {{4, 1}, {7, 2}}}}).Build()).err);
  ASSERT_FALSE(
      d.DecodeMessage("b", MessageBuilder().Templates({{256, {{7, 2}, {4, 1}}}}).Build()).err);
  // The same three bytes are read through both layouts. Exporter a sees protocol 6 and port 0x0050
  // = 80; exporter b sees port 0x0600 = 1536 and protocol 0x50 = 80. Mixing up the two template
  // spaces would swap these values without any error.
  const Bytes record = {0x06, 0x00, 0x50};
  Bytes data = MessageBuilder().Set(256, record).Build();

  auto a = d.DecodeMessage("a", data);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].Proto, 6);
  EXPECT_EQ(a.records[0].SPort, 0x50);
  EXPECT_EQ(a.records[0].Sender, "a");

  auto b = d.DecodeMessage("b", data);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].SPort, 0x0600);
  EXPECT_EQ(b.records[0].Proto, 0x50);
  EXPECT_EQ(b.records[0].Sender, "b");

  // The same name (another string object) shares the template space.
  std::string sameName = "a";
  // Equal text in a different buffer must find the template, so the lookup has to go by the name's
  // characters and not by its address.
  EXPECT_EQ(d.DecodeMessage(sameName, data).records.size(), 1u);
  // Another observation domain of exporter a knows no template 256.
  EXPECT_TRUE(d.DecodeMessage("a", MessageBuilder(kExportTime, 2).Set(256, record).Build())
                  .records.empty());
  // Nor does an unknown exporter.
  EXPECT_TRUE(d.DecodeMessage("c", data).records.empty());
}

// Announces id 300 twice with equal lengths but different elements, first 7 (source port), then 11
// (destination port). The bytes 0x0035 are 53 both times, and SPort must be 0 after the change, so
// nothing of the old field mapping may remain.
TEST(Decoder, TemplateIsReplaced) {
  Decoder d;
  const Bytes record = {0x00, 0x35};
  ASSERT_FALSE(d.DecodeMessage("r", MessageBuilder().Templates({{300, {{7, 2}}}}).Build()).err);
  EXPECT_EQ(d.DecodeMessage("r", MessageBuilder().Set(300, record).Build()).records.at(0).SPort,
            53);
  ASSERT_FALSE(d.DecodeMessage("r", MessageBuilder().Templates({{300, {{11, 2}}}}).Build()).err);
  auto got = d.DecodeMessage("r", MessageBuilder().Set(300, record).Build());
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].SPort, 0);
  EXPECT_EQ(got.records[0].DPort, 53);
}

// Rows of one template set and one data set body; the count of records and
// the first record are checked.
TEST(Decoder, DataSetShapes) {
  struct Row {
    const char* name;
    Bytes templateBody;
    uint16_t setId;
    Bytes dataBody;
    size_t records;
  };
  // Declares 5 fields but holds only 2. Those two make a 3-byte record, so the 6 data bytes in the
  // first row give 2 records.
  Bytes shortTemplate = testing::TemplateBody({{256, {{4, 1}, {11, 2}}, 5}});
  // Counts follow from record length. In the variable-length row, 21 bytes of value 1 split into
  // 3-byte records (protocol, prefix 1, one byte of content), which gives 7. With 4-byte records,
  // 10 bytes give 2 and the rest is dropped. A record length of 0 must give no records; dividing
  // by it or stepping by it would crash or loop forever. Set id 255 lies below the data set range,
  // so its set is skipped even though a template has that id.
  std::vector<Row> rows = {
      {"field count beyond the set keeps the fields present",
       shortTemplate,
       256,
       {6, 0, 80, 17, 0, 53},
       2},
      {"variable-length fields are cut by their prefixes",
       testing::TemplateBody({{256, {{4, 1}, {99, 65535}}}}), 256, Bytes(21, 1), 7},
      {"zero record length yields nothing", testing::TemplateBody({{256, {{4, 0}, {6, 0}}}}), 256,
       Bytes(20, 1), 0},
      {"field count 0 yields nothing", testing::TemplateBody({{256, {}}}), 256, Bytes(20, 1), 0},
      {"2.5 records give 2",
       testing::TemplateBody({{256, {{4, 1}, {11, 2}, {1, 1}}}}),
       256,
       {6, 0, 80, 1, 17, 0, 53, 2, 6, 0},
       2},
      {"less than one record gives none", testing::TemplateBody({{256, {{1, 8}}}}), 256,
       Bytes(7, 1), 0},
      {"unmapped fields only still give records", testing::TemplateBody({{256, {{150, 4}}}}), 256,
       Bytes(8, 1), 2},
      {"template id below 256 is stored but never used as data",
       testing::TemplateBody({{255, {{4, 1}}}}), 255, Bytes(4, 6), 0},
      {"padding after the last template",
       [] {
         // Two bytes are too few for a 4-byte template record header, so they must be taken as
         // padding and template 256 must still be usable.
         Bytes b = testing::TemplateBody({{256, {{4, 1}}}});
         b.insert(b.end(), {0, 0});
         return b;
       }(),
       256, Bytes(3, 6), 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    Bytes msg = MessageBuilder().Set(2, r.templateBody).Set(r.setId, r.dataBody).Build();
    auto got = d.DecodeMessage("r", msg);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.records.size(), r.records);
  }
}

TEST(Decoder, SkippedSets) {
  // Id 3 is in the list although the decoder does read such sets, as options templates. What has
  // to hold for it as well is that the data set that follows gives no flows and no error.
  for (uint16_t id : {0, 1, 3, 4, 100, 255}) {
    SCOPED_TRACE(id);
    Decoder d;
    // A template body under a non-template set id teaches nothing.
    Bytes msg =
        MessageBuilder()
            .Set(id, testing::TemplateBody({V4Template(256)}))
            .Records(256, std::vector<FlowRecord>{flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5)})
            .Build();
    auto got = d.DecodeMessage("r", msg);
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.records.empty());
  }
}

// Rows of one template and one record: the decoded record must equal want
// (Sender and TS are filled in by the test).
TEST(Decoder, FieldDecoding) {
  // Joins any number of byte strings in argument order, which has to match the order of the row's
  // template fields.
  auto rec = [](auto... parts) {
    Bytes b;
    (b.insert(b.end(), parts.begin(), parts.end()), ...);
    return b;
  };
  // Writes a number in the given count of bytes, so one value can be tried at several field
  // lengths.
  auto num = [](uint64_t v, size_t len) {
    Bytes b;
    PutUint(b, v, len);
    return b;
  };
  auto addr = [](std::string_view s) {
    Bytes b;
    IpAddr a = *IpAddr::ParseRaw(s);
    testing::PutAddr(b, a);
    return b;
  };
  struct Row {
    const char* name;
    std::vector<FieldSpec> fields;
    Bytes record;
    FlowRecord want;
  };
  auto with = [](auto fn) {
    FlowRecord f;
    fn(f);
    return f;
  };
  // The time rows work out as follows. NTP values hold seconds in the upper 32 bits and a fraction
  // below: 0x80000000 is half a second, so 2 - 0.5 gives 1500 ms, and 0x40000000 adds 250 ms to 90
  // s. Uptime 0xFFFFFC18 is 1000 ms before the 32-bit wrap, so an end of 500 gives 1500. From
  // 3000000000 to 1000, the wrapped difference would be 1294968296 ms, about 15 days, and that is
  // not accepted as a duration.
  std::vector<Row> rows = {
      {"IPv4-mapped address in element 27 becomes IPv4",
       {{27, 16}},
       addr("::ffff:192.0.2.9"),
       with([](FlowRecord& f) { f.Src = *IpAddr::Parse("192.0.2.9"); })},
      {"element 8 with 16 bytes gives IPv6",
       {{8, 16}},
       addr("2001:db8::9"),
       with([](FlowRecord& f) { f.Src = *IpAddr::Parse("2001:db8::9"); })},
      {"element 28 with 4 bytes gives IPv4",
       {{28, 4}},
       addr("198.51.100.1"),
       with([](FlowRecord& f) { f.Dst = *IpAddr::Parse("198.51.100.1"); })},
      {"element 12 with 5 bytes leaves Dst unset", {{12, 5}}, Bytes{192, 0, 2, 1, 0}, FlowRecord{}},
      {"octets in 4 bytes", {{1, 4}}, num(123456, 4), with([](FlowRecord& f) {
         f.Bytes = 123456;
       })},
      {"octets in 8 bytes", {{1, 8}}, num(123456, 8), with([](FlowRecord& f) {
         f.Bytes = 123456;
       })},
      {"packets in 3 bytes", {{2, 3}}, num(0x010203, 3), with([](FlowRecord& f) {
         f.Pkts = 0x010203;
       })},
      {"octets in 10 bytes keep the low 8",
       {{1, 10}},
       Bytes{0xaa, 0xbb, 1, 2, 3, 4, 5, 6, 7, 8},
       with([](FlowRecord& f) { f.Bytes = 0x0102030405060708; })},
      {"TCP flags in 2 bytes", {{6, 2}}, num(0x0012, 2), with([](FlowRecord& f) {
         f.TCPFlags = 0x12;
         f.HasFlags = true;
       })},
      {"TCP flags keep the low 8 bits", {{6, 2}}, num(0x01ff, 2), with([](FlowRecord& f) {
         // 0x01ff has a ninth bit set; it must be cut off without spilling into another field or
         // dropping the value.
         f.TCPFlags = 0xff;
         f.HasFlags = true;
       })},
      {"zero-length TCP flags still set HasFlags",
       {{6, 0}, {4, 1}},
       num(17, 1),
       with([](FlowRecord& f) {
         // A field of length 0 takes no bytes and reads as 0, but its presence in the template is
         // enough to set HasFlags. The single record byte then belongs to the protocol field.
         f.HasFlags = true;
         f.Proto = 17;
       })},
      {"protocol and ports keep their low bits",
       {{4, 2}, {7, 4}, {11, 3}},
       rec(num(0x0106, 2), num(0x00010050, 4), num(0x0201bb, 3)),
       with([](FlowRecord& f) {
         // Each number is wider than its target and is cut to the target's width: 0x0106 becomes
         // 6, 0x00010050 becomes 0x0050 and 0x0201bb becomes 0x01bb.
         f.Proto = 6;
         f.SPort = 0x0050;
         f.DPort = 0x01bb;
       })},
      {"a repeated element: the later field wins",
       {{7, 2}, {7, 2}},
       rec(num(1, 2), num(2, 2)),
       with([](FlowRecord& f) { f.SPort = 2; })},
      {"enterprise fields take their announced length and map by ie",
       {{8, 4}, {7, 2, 29305}, {150, 3, 9}, {12, 4}, {11, 2}},
       rec(addr("192.0.2.1"), num(99, 2), num(0, 3), addr("192.0.2.2"), num(443, 2)),
       with([](FlowRecord& f) {
         // The two enterprise fields take 2 and 3 bytes of the record. If the 4-byte enterprise
         // number in the template were not skipped, or a length misread, the second address and
         // the port would come from the wrong offsets.
         f.Src = *IpAddr::Parse("192.0.2.1");
         f.SPort = 99;
         f.Dst = *IpAddr::Parse("192.0.2.2");
         f.DPort = 443;
       })},
      {"unmapped fields are stepped over",
       {{10, 4}, {4, 1}, {85, 8}, {2, 1}},
       rec(num(7, 4), num(6, 1), num(9, 8), num(3, 1)),
       with([](FlowRecord& f) {
         // The protocol sits at offset 4 and the packet count at 4 + 1 + 8 = 13. Both come out
         // right only when skipped fields still count toward the offsets.
         f.Proto = 6;
         f.Pkts = 3;
       })},
      // A record's duration comes from a pair of times on one clock.
      {"start and end in seconds",
       {{150, 4}, {151, 4}},
       rec(num(1000, 4), num(1060, 4)),
       with([](FlowRecord& f) { f.DurationMs = 60000; })},
      {"start and end in milliseconds",
       {{152, 8}, {153, 8}},
       rec(num(1714564800000, 8), num(1714564812345, 8)),
       with([](FlowRecord& f) { f.DurationMs = 12345; })},
      {"microseconds as NTP timestamps",
       {{154, 8}, {155, 8}},
       rec(num(uint64_t{3923553600} << 32 | 0x80000000, 8), num(uint64_t{3923553602} << 32, 8)),
       with([](FlowRecord& f) { f.DurationMs = 1500; })},
      {"nanoseconds as NTP timestamps",
       {{156, 8}, {157, 8}},
       rec(num(uint64_t{3923553600} << 32, 8), num(uint64_t{3923553690} << 32 | 0x40000000, 8)),
       with([](FlowRecord& f) { f.DurationMs = 90250; })},
      {"uptime: FIRST_SWITCHED and LAST_SWITCHED",
       {{22, 4}, {21, 4}},
       rec(num(1000, 4), num(61000, 4)),
       with([](FlowRecord& f) { f.DurationMs = 60000; })},
      {"uptime wrapping past 2^32 ms",
       {{22, 4}, {21, 4}},
       rec(num(0xFFFFFC18, 4), num(500, 4)),
       with([](FlowRecord& f) { f.DurationMs = 1500; })},
      {"uptime end far before start: no duration",
       {{22, 4}, {21, 4}},
       rec(num(3000000000, 4), num(1000, 4)),
       FlowRecord{}},
      {"wall clock end before start: no duration",
       {{150, 4}, {151, 4}},
       rec(num(1060, 4), num(1000, 4)),
       FlowRecord{}},
      {"start and end on different clocks: no duration",
       {{150, 4}, {21, 4}},
       rec(num(1000, 4), num(61000, 4)),
       FlowRecord{}},
      {"a start without an end: no duration", {{152, 8}}, num(1714564800000, 8), FlowRecord{}},
      {"an NTP timestamp of 4 bytes is not usable",
       {{154, 4}, {155, 4}},
       rec(num(1, 4), num(2, 4)),
       FlowRecord{}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    // One template and one record per datagram. The record's size must equal the sum of the field
    // lengths, since a shorter body would give no record at all.
    Bytes msg = MessageBuilder().Templates({{400, r.fields}}).Set(400, r.record).Build();
    auto got = d.DecodeMessage("r", msg);
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.records.size(), 1u);
    FlowRecord want = r.want;
    want.Sender = "r";
    want.TS = kTS;
    // The full comparison also catches values written to fields that the row does not name, such
    // as a duration where none is expected.
    EXPECT_EQ(got.records[0], want);
  }
}

// Templates with variable-length fields: each row is one template and one
// data set body; the records decoded (Sender and TS filled in by the test)
// and whether the set ended at a field that ran past it.
TEST(Decoder, VariableLengthFields) {
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  auto num = [](uint64_t v, size_t len) {
    Bytes b;
    PutUint(b, v, len);
    return b;
  };
  // Puts the length prefix ahead of the text. With long3 the three-byte form (255, then a 2-byte
  // length) is used even for short text, which is allowed and must be read the same way.
  auto var = [](std::string_view text, bool long3 = false) {
    Bytes b;
    testing::PutVariable(b, Bytes(text.begin(), text.end()), long3);
    return b;
  };
  auto rec = [](uint8_t proto, uint16_t dport, uint64_t bytes) {
    FlowRecord f;
    f.Proto = proto;
    f.DPort = dport;
    f.Bytes = bytes;
    return f;
  };
  // protocol, an interface name, destination port, an application name, octets
  const std::vector<FieldSpec> named = {{4, 1}, {82, 65535}, {11, 2}, {96, 65535}, {1, 4}};
  // A length of 300 does not fit the one-byte prefix, whose largest length is 254, so this text
  // needs the three-byte form.
  const std::string longName(300, 'n');
  struct Row {
    const char* name;
    std::vector<FieldSpec> fields;
    Bytes body;
    std::vector<FlowRecord> want;
    bool cut;  // a length ran past the set
  };
  // The shortest possible record of the named template is 1 + 1 + 2 + 1 + 4 = 9 bytes, so 3 left
  // over bytes are padding and not a cut record. In the last row the shortest record is also 9
  // bytes and 11 are present, so decoding starts. After the 7 bytes of prefix and text, 4 remain
  // for an 8-byte field, and the set is cut. The row with 255 and 0 lacks the last byte of its
  // prefix.
  std::vector<Row> rows = {
      {"one-byte prefixes",
       named,
       cat({num(6, 1), var("ge-0/0/1"), num(443, 2), var("https"), num(1500, 4),  //
            num(17, 1), var(""), num(53, 2), var("dns"), num(76, 4)}),
       {rec(6, 443, 1500), rec(17, 53, 76)},
       false},
      {"three-byte prefix, short and long",
       named,
       cat({num(6, 1), var("xe-1/0/0", true), num(22, 2), var(longName), num(9000, 4)}),
       {rec(6, 22, 9000)},
       false},
      {"padding shorter than the least record is ignored",
       named,
       cat({num(6, 1), var("a"), num(80, 2), var("b"), num(10, 4), Bytes(3, 0)}),
       {rec(6, 80, 10)},
       false},
      {"enterprise-specific variable-length field",
       {{4, 1}, {200, 65535, 9}, {11, 2}},
       cat({num(6, 1), var("vendor text"), num(25, 2)}),
       {rec(6, 25, 0)},
       false},
      {"mapped elements sent variable-length are read by their length",
       {{8, 65535}, {1, 65535}},
       cat({Bytes{4, 192, 0, 2, 1}, Bytes{2, 0x01, 0x00}, Bytes{5, 192, 0, 2, 1, 0}, Bytes{1, 7}}),
       [] {
         FlowRecord a;
         a.Src = *IpAddr::Parse("192.0.2.1");
         // The two content bytes 0x01 0x00 are read as one big-endian number, 256.
         a.Bytes = 256;
         FlowRecord b;  // a 5-byte address leaves Src unset
         b.Bytes = 7;
         return std::vector<FlowRecord>{a, b};
       }(),
       false},
      {"a prefix running past the set ends it, keeping the records before",
       named,
       cat({num(6, 1), var("a"), num(80, 2), var("b"), num(10, 4),  //
            num(6, 1), Bytes{40, 'x', 'y'}, num(81, 2), var("c"), num(11, 4)}),
       {rec(6, 80, 10)},
       true},
      {"a three-byte prefix cut by the set's end",
       {{4, 1}, {82, 65535}},
       cat({num(6, 1), Bytes{255, 0}}),
       {},
       true},
      {"a fixed field after a long variable one runs past the set",
       {{82, 65535}, {1, 8}},
       cat({var("abcdef"), num(5, 4)}),  // 11 bytes: more than the least record (9)
       {},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    // These flows follow in their own set behind the row's set, so they show that the walk goes on
    // by the set's declared length, wherever decoding inside the set stopped.
    const std::vector<FlowRecord> after = {flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5)};
    // A later set of the same datagram is decoded whatever happens to this one.
    Bytes msg = MessageBuilder()
                    .Templates({{300, r.fields}, V4Template(256)})
                    .Set(300, r.body)
                    .Records(256, after)
                    .Build();
    std::vector<FlowRecord> out;
    const Decoder::Report rep = d.Decode("r", msg, out);
    // A cut set is no failure of the datagram: the status stays good and only badFieldLengthSets
    // tells of the loss.
    ASSERT_TRUE(rep.status);
    EXPECT_EQ(rep.badFieldLengthSets, r.cut ? 1u : 0u);
    std::vector<FlowRecord> want = r.want;
    for (FlowRecord& f : want) {
      f.Sender = "r";
      f.TS = kTS;
    }
    // The trailing flow is expected in every row, including those where the set before it gave no
    // records.
    want.push_back(expected(after[0], "r"));
    EXPECT_EQ(out, want);
  }
}

// A NetFlow v9 packet written out byte by byte.
TEST(Decoder, GoldenNetflowV9) {
  // Header 20 + template flowset 32 + data flowset 28 make 80 bytes. Type 40001 is 0x9c41 and has
  // its top bit set. In IPFIX that bit would announce 4 more bytes of enterprise number, but in v9
  // it is part of the type. Read the IPFIX way, the template would swallow the port field and
  // every later offset would be wrong.
  const Bytes msg = {
      0x00, 0x09, 0x00, 0x02,  // version 9, count 2
      0x00, 0x01, 0xe2, 0x40,  // system uptime
      0x65, 0x53, 0xf1, 0x00,  // unix seconds
      0x00, 0x00, 0x00, 0x07,  // sequence
      0x00, 0x00, 0x00, 0x2a,  // source id 42
      0x00, 0x00, 0x00, 0x20,  // template flowset, length 32
      0x01, 0x04, 0x00, 0x06,  // template 260, 6 fields
      0x00, 0x08, 0x00, 0x04,  // IPV4_SRC_ADDR, 4
      0x00, 0x0c, 0x00, 0x04,  // IPV4_DST_ADDR, 4
      0x9c, 0x41, 0x00, 0x02,  // type 40001 (vendor, 2 bytes; no enterprise number in v9)
      0x00, 0x0b, 0x00, 0x02,  // L4_DST_PORT, 2
      0x00, 0x02, 0x00, 0x04,  // IN_PKTS, 4
      0x00, 0x01, 0x00, 0x04,  // IN_BYTES, 4
      0x01, 0x04, 0x00, 0x1c,  // data flowset 260, length 28
      0x0a, 0x00, 0x00, 0x01, 0xc6, 0x33, 0x64, 0x07,
      0xff, 0xff, 0x01, 0xbb,                          // 10.0.0.1 > 198.51.100.7:443
      0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x05, 0xdc,  // 3 packets, 1500 bytes
      0x00, 0x00, 0x00, 0x00,                          // padding
  };
  Decoder d;
  auto got = d.DecodeMessage("r9", msg);
  ASSERT_FALSE(got.err) << got.err->Message();
  ASSERT_EQ(got.records.size(), 1u);
  FlowRecord want;
  want.Sender = "r9";
  want.TS = std::chrono::sys_seconds(std::chrono::seconds(0x6553f100));
  want.Src = ip("10.0.0.1");
  want.Dst = ip("198.51.100.7");
  want.DPort = 443;
  want.Pkts = 3;
  want.Bytes = 1500;
  EXPECT_EQ(got.records[0], want);
  // Source id 42 holds the template; another source id does not.
  Bytes data(msg.begin(), msg.begin() + 20);
  // Joins the 20-byte header directly to the data flowset at offset 52, leaving out the template
  // flowset. The record can then be decoded only through the template kept from the first packet.
  data.insert(data.end(), msg.begin() + 52, msg.end());
  EXPECT_EQ(d.DecodeMessage("r9", data).records.size(), 1u);
  // Byte 19 is the lowest byte of the source id, so 42 becomes 43 and the stored template must no
  // longer match.
  data[19] = 43;
  EXPECT_TRUE(d.DecodeMessage("r9", data).records.empty());
}

TEST(Decoder, NetflowV9Shapes) {
  const std::vector<FlowRecord> v4 = {
      flow("192.0.2.1", "198.51.100.7", 6, 40000, 443, 12, 9000, 0x1b),
      flow("192.0.2.2", "198.51.100.8", 17, 5353, 53, 1, 76, 0),
  };
  const std::vector<FlowRecord> v6 = {flow("2001:db8::1", "2001:db8:1::2", 6, 1234, 22, 3, 180, 2)};
  using testing::V9Builder;
  const Bytes setLen3 = {0x01, 0x00, 0x00, 0x03};
  struct Row {
    const char* name;
    Bytes msg;
    std::string err;
    size_t records;
    uint32_t unknown = 0;
  };
  // The v9 header has 20 bytes, so with the 40-byte template flowset the data begins at 60, and
  // after two 30-byte records and their 4-byte header the next flowset is at 124. A declared
  // length of 40 at offset 60 fails because only 34 bytes are left. The field of 65535 bytes makes
  // a record of 65536, so 20 bytes hold none, and that is no error.
  std::vector<Row> rows = {
      {"both families",
       V9Builder()
           .Templates({V4Template(256), V6Template(257)})
           .Records(256, v4)
           .Records(257, v6)
           .Build(),
       "", 3},
      {"header only", V9Builder().Build(), "", 0},
      {"data before its template",
       V9Builder().Records(256, v4).Templates({V4Template(256)}).Records(256, v4).Build(), "", 2,
       1},
      {"IPFIX set ids 2 and 3 are reserved in v9",
       V9Builder().Set(2, testing::TemplateBody({V4Template(256)})).Records(256, v4).Build(), "", 0,
       1},
      {"bad flowset length keeps the earlier records",
       [&] {
         Bytes m = V9Builder().Templates({V4Template(256)}).Records(256, v4).Build();
         // Bytes can simply be appended because a v9 header holds no message length; the end of
         // the datagram bounds the walk. In an IPFIX message they would lie behind the header's
         // length and be ignored.
         m.insert(m.end(), setLen3.begin(), setLen3.end());
         return m;
       }(),
       "bad set length 3 at offset 124", 2},
      {"flowset running past the datagram",
       V9Builder().Templates({V4Template(256)}).Set(256, Bytes(30, 0), 40).Build(),
       "bad set length 40 at offset 60", 0},
      {"variable-length is no v9 notion: a 65535 field is a length",
       V9Builder().Templates({{256, {{4, 1}, {82, 65535}}}}).Set(256, Bytes(20, 1)).Build(), "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    std::vector<FlowRecord> out;
    const Decoder::Report rep = d.Decode("r", r.msg, out);
    EXPECT_EQ(rep.status ? "" : rep.status.error().Message(), r.err);
    EXPECT_EQ(out.size(), r.records);
    EXPECT_EQ(rep.unknownTemplateSets, r.unknown);
  }
  // The records are those sent.
  Decoder d;
  auto got = d.DecodeMessage(
      "r", V9Builder(kExportTime).Templates({V4Template(256)}).Records(256, v4).Build());
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0], expected(v4[0], "r"));
  // This flow was sent with flags value 0. The element was present all the same, so HasFlags is
  // expected to be true.
  FlowRecord noFlags = expected(v4[1], "r");
  EXPECT_EQ(got.records[1], noFlags);
}

// The sampling rate a record carries: announced in options data records per
// exporter and observation domain, or carried in the record itself.
TEST(Decoder, SamplingRate) {
  auto num = [](uint64_t v, size_t len) {
    Bytes b;
    PutUint(b, v, len);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const std::vector<FlowRecord> one = {flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5)};
  // Options template 400: scope observationDomainId (149), samplingInterval (34).
  const Bytes optInterval = testing::OptionsTemplateBody(400, 1, {{149, 4}, {34, 4}});
  // Options template 401: scope selectorId (302), then samplingPacketInterval
  // (305), samplingPacketSpace (306), a selector name (variable length).
  const Bytes optPacket =
      testing::OptionsTemplateBody(401, 1, {{302, 8}, {305, 4}, {306, 4}, {335, 65535}});
  // Options template 402: scope, samplerRandomInterval (50) and samplerMode (49).
  const Bytes optRandom = testing::OptionsTemplateBody(402, 1, {{48, 2}, {49, 1}, {50, 4}});
  struct Row {
    const char* name;
    // Each decode replaces the output vector, so after the loop only the flows of the last message
    // are left to compare with want.
    std::vector<Bytes> msgs;  // decoded in order; the last one's records are checked
    std::vector<uint32_t> want;
    uint32_t domain = 1;
  };
  auto ipfix = [](uint32_t domain = 1) { return MessageBuilder(kExportTime, domain); };
  // Interval and space give (interval + space) / interval: 1 and 999 make 1000, while 2 and 3 make
  // 2.5, rounded to 3. An interval of 0 is no rate, whether announced or carried in a record; so
  // the second flow of the 10 and 100 row falls back to the announced 100. In v9 the scope types
  // have their own numbering, so 1 and 2 there must not be taken for octets and packets, only
  // stepped over by their lengths.
  std::vector<Row> rows = {
      {"unsampled", {ipfix().Templates({V4Template(256)}).Records(256, one).Build()}, {1}},
      {"samplingInterval in an options record",
       {ipfix()
            .Set(3, optInterval)
            .Set(400, cat({num(1, 4), num(1000, 4)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {1000}},
      {"learned rate holds for later messages",
       {ipfix().Set(3, optInterval).Set(400, cat({num(1, 4), num(100, 4)})).Build(),
        ipfix().Templates({V4Template(256)}).Records(256, one).Build()},
       {100}},
      {"the last announcement wins",
       {ipfix()
            .Set(3, optInterval)
            .Set(400, cat({num(1, 4), num(100, 4), num(1, 4), num(512, 4)}))
            .Build(),
        ipfix().Templates({V4Template(256)}).Records(256, one).Build()},
       {512}},
      {"packet interval and space, with a variable-length name",
       {ipfix()
            .Set(3, optPacket)
            .Set(401, cat({num(7, 8), num(1, 4), num(999, 4), Bytes{3, 's', 'e', 'l'}}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {1000}},
      {"packet interval 2, space 3: one in 2.5, rounded",
       {ipfix()
            .Set(3, optPacket)
            .Set(401, cat({num(7, 8), num(2, 4), num(3, 4), Bytes{0}}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {3}},
      {"samplerRandomInterval",
       {ipfix()
            .Set(3, optRandom)
            .Set(402, cat({num(1, 2), num(2, 1), num(4096, 4)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {4096}},
      {"an interval of 0 announces nothing",
       {ipfix()
            .Set(3, optInterval)
            .Set(400, cat({num(1, 4), num(0, 4)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {1}},
      {"another observation domain keeps its own rate",
       {ipfix(1).Set(3, optInterval).Set(400, cat({num(1, 4), num(100, 4)})).Build(),
        ipfix(2).Templates({V4Template(256)}).Records(256, one).Build()},
       {1}},
      {"options data before its template teach nothing",
       {ipfix()
            .Set(400, cat({num(1, 4), num(100, 4)}))
            .Set(3, optInterval)
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {1}},
      {"a rate in a scope field is not an announcement",
       {ipfix()
            .Set(3, testing::OptionsTemplateBody(403, 1, {{34, 4}, {149, 4}}))
            .Set(403, cat({num(100, 4), num(1, 4)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {1}},
      {"a rate in the data record wins over the announced one",
       {ipfix()
            .Set(3, optInterval)
            .Set(400, cat({num(1, 4), num(100, 4)}))
            .Templates({{300, {{8, 4}, {34, 4}}}})
            .Set(300, cat({num(0xC0000201, 4), num(10, 4), num(0xC0000202, 4), num(0, 4)}))
            .Build()},
       {10, 100}},
      {"NetFlow v9 options: SAMPLING_INTERVAL scoped to the system",
       {testing::V9Builder()
            .Set(1, testing::V9OptionsTemplateBody(300, {{1, 4}}, {{34, 4}, {35, 1}}))
            .Set(300, cat({num(0, 4), num(2000, 4), num(2, 1), Bytes(3, 0)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {2000}},
      {"NetFlow v9: a scope of type 1 (system) is not octets",
       {testing::V9Builder()
            .Set(1, testing::V9OptionsTemplateBody(300, {{1, 4}, {2, 4}}, {{50, 4}}))
            .Set(300, cat({num(77, 4), num(3, 4), num(64, 4)}))
            .Templates({V4Template(256)})
            .Records(256, one)
            .Build()},
       {64}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    std::vector<FlowRecord> out;
    for (const Bytes& m : r.msgs) ASSERT_TRUE(d.DecodeMessage("r", m, out));
    std::vector<uint32_t> got;
    for (const FlowRecord& f : out) got.push_back(f.SamplingRate);
    EXPECT_EQ(got, r.want);  // options records yield no flows
  }
  // Two exporters are held apart.
  Decoder d;
  std::vector<FlowRecord> out;
  ASSERT_TRUE(d.DecodeMessage(
      "a", ipfix().Set(3, optInterval).Set(400, cat({num(1, 4), num(100, 4)})).Build(), out));
  ASSERT_TRUE(
      d.DecodeMessage("b", ipfix().Templates({V4Template(256)}).Records(256, one).Build(), out));
  ASSERT_EQ(out.size(), 1u);
  // Exporter a announced 100 for the same domain number, so a rate of 1 for b shows that the
  // exporter name is part of the key.
  EXPECT_EQ(out[0].SamplingRate, 1u);
}

// Per-sampler rates: options data that map samplerId (48) or selectorId (302)
// to a rate, data records that name their sampler.
TEST(Decoder, SamplerIds) {
  auto num = [](uint64_t v, size_t len) {
    Bytes b;
    PutUint(b, v, len);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  auto ipfix = [](uint32_t domain = 1) { return MessageBuilder(kExportTime, domain); };
  // Options template 400: scope samplerId (48), samplingInterval (34).
  const Bytes optSampler = testing::OptionsTemplateBody(400, 1, {{48, 4}, {34, 4}});
  // Writes pairs of sampler id and rate, 4 bytes each, in the layout of options template 400.
  auto samplers = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> idRate) {
    Bytes b;
    for (auto [id, rate] : idRate) b = cat({b, num(id, 4), num(rate, 4)});
    return b;
  };
  // Options template 401: scope selectorId (302), samplingPacketInterval
  // (305) and samplingPacketSpace (306).
  const Bytes optSelector = testing::OptionsTemplateBody(401, 1, {{302, 8}, {305, 4}, {306, 4}});
  // Data templates: an address and the sampler's id (4 bytes), or the selector's (8 bytes).
  const Template bySampler{300, {{8, 4}, {48, 4}}};
  // Selector ids take 8 bytes here so that a value beyond 32 bits can be tried.
  const Template bySelector{301, {{8, 4}, {302, 8}}};
  // Gives each id its own source address, counting up from 192.0.2.1. The id length has to match
  // the template the bytes are sent with: 4 for bySampler, 8 for bySelector.
  auto records = [&](std::initializer_list<uint64_t> ids, size_t idLen) {
    Bytes b;
    uint32_t a = 0xC0000201;
    for (uint64_t id : ids) b = cat({b, num(a++, 4), num(id, idLen)});
    return b;
  };
  struct Row {
    const char* name;
    std::vector<Bytes> msgs;  // decoded in order; the records of all are checked
    std::vector<uint32_t> want;
    uint32_t unknown;  // records whose sampler had no rate, over all messages
  };
  // The id 1 << 40 fails if ids are cut to 32 bits. Sampler 7 and selector 7 get 100 and (1 + 49)
  // / 1 = 50, so the element number is part of the key. An announcement that names only sampler 1
  // must leave sampler 2 at 5, so new rates are merged into the old map. In the last row the v9
  // scope type 48 is not a sampler id: 70 becomes the domain's rate, and the flow naming sampler 9
  // takes it but is counted as unknown.
  const std::vector<Row> rows = {
      {"samplerId scope with samplingInterval",
       {ipfix()
            .Set(3, optSampler)
            .Set(400, samplers({{1, 100}, {2, 1000}}))
            .Templates({bySampler})
            .Set(300, records({2, 1, 2}, 4))
            .Build()},
       {1000, 100, 1000},
       0},
      {"selectorId scope with packet interval and space",
       {ipfix()
            .Set(3, optSelector)
            .Set(401,
                 cat({num(7, 8), num(1, 4), num(9, 4), num(1ull << 40, 8), num(1, 4), num(99, 4)}))
            .Templates({bySelector})
            .Set(301, records({1ull << 40, 7}, 8))
            .Build()},
       {100, 10},
       0},
      {"samplerId as an option field (scope: observation domain)",
       {ipfix()
            .Set(3, testing::OptionsTemplateBody(402, 1, {{149, 4}, {48, 2}, {50, 4}}))
            .Set(402, cat({num(1, 4), num(5, 2), num(64, 4), num(1, 4), num(6, 2), num(128, 4)}))
            .Templates({{300, {{8, 4}, {48, 2}}}})
            .Set(300, cat({num(1, 4), num(5, 2), num(2, 4), num(6, 2)}))
            .Build()},
       {64, 128},
       0},
      {"sampler and selector ids are apart",
       {ipfix()
            .Set(3, optSampler)
            .Set(400, samplers({{7, 100}}))
            .Set(3, optSelector)
            .Set(401, cat({num(7, 8), num(1, 4), num(49, 4)}))
            .Templates({bySampler, bySelector})
            .Set(300, records({7}, 4))
            .Set(301, records({7}, 8))
            .Build()},
       {100, 50},
       0},
      {"an unknown sampler takes the domain's announced rate and is counted",
       {ipfix()
            .Set(3, optSampler)
            .Set(400, samplers({{1, 100}}))
            .Templates({bySampler})
            .Set(300, records({9, 1}, 4))
            .Build()},
       {100, 100},
       1},
      {"an unknown sampler without any announcement counts 1",
       {ipfix().Templates({bySampler}).Set(300, records({9}, 4)).Build()},
       {1},
       1},
      {"a sampler announced after its first data records",
       {ipfix().Templates({bySampler}).Set(300, records({2, 2}, 4)).Build(),
        ipfix().Set(3, optSampler).Set(400, samplers({{2, 1000}})).Build(),
        ipfix().Set(300, records({2}, 4)).Build()},
       {1, 1, 1000},
       2},
      {"a later announcement replaces the sampler's rate",
       {ipfix().Set(3, optSampler).Set(400, samplers({{1, 100}, {2, 5}})).Build(),
        ipfix().Set(400, samplers({{1, 200}})).Templates({bySampler}).Build(),
        ipfix().Set(300, records({1, 2}, 4)).Build()},
       {200, 5},
       0},
      {"the record's own rate wins over its sampler's",
       {ipfix()
            .Set(3, optSampler)
            .Set(400, samplers({{1, 100}}))
            .Templates({{302, {{48, 4}, {34, 4}}}})
            .Set(302, cat({num(1, 4), num(10, 4), num(1, 4), num(0, 4)}))
            .Build()},
       {10, 100},
       0},
      {"another observation domain has its own samplers",
       {ipfix(1).Set(3, optSampler).Set(400, samplers({{1, 100}})).Build(),
        ipfix(2).Templates({bySampler}).Set(300, records({1}, 4)).Build()},
       {1},
       1},
      {"variable-length data records name their sampler too",
       {ipfix()
            .Set(3, optSampler)
            .Set(400, samplers({{3, 30}}))
            .Templates({{303, {{48, 4}, {82, 65535}}}})
            .Set(303, cat({num(3, 4), Bytes{2, 'e', '0'}}))
            .Build()},
       {30},
       0},
      {"NetFlow v9: FLOW_SAMPLER_ID with mode and random interval",
       {testing::V9Builder()
            .Set(1, testing::V9OptionsTemplateBody(300, {{1, 4}}, {{48, 1}, {49, 1}, {50, 4}}))
            .Set(300, cat({num(0, 4), num(3, 1), num(2, 1), num(50, 4), num(0, 4), num(4, 1),
                           num(2, 1), num(500, 4)}))
            .Templates({{256, {{8, 4}, {48, 1}}}})
            .Set(256, cat({num(1, 4), num(4, 1), num(2, 4), num(3, 1), Bytes(2, 0)}))
            .Build()},
       {500, 50},
       0},
      {"NetFlow v9: a scope of type 48 is no sampler id",
       {testing::V9Builder()
            .Set(1, testing::V9OptionsTemplateBody(300, {{48, 4}}, {{34, 4}}))
            .Set(300, cat({num(9, 4), num(70, 4)}))
            .Templates({{256, {{8, 4}, {48, 4}}}})
            .Set(256, cat({num(1, 4), num(9, 4)}))
            .Build()},
       {70},
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    std::vector<uint32_t> got;
    uint32_t unknown = 0;
    for (const Bytes& m : r.msgs) {
      // A new vector per message, while got gathers the rates of all messages. Flows decoded
      // before their sampler was announced therefore stay in the result with the rate they had
      // then.
      std::vector<FlowRecord> out;
      const Decoder::Report rep = d.Decode("r", m, out);
      ASSERT_TRUE(rep.status);
      // Rules out a skipped data set as the reason for missing rates, so a failure below points at
      // the sampler lookup.
      EXPECT_EQ(rep.unknownTemplateSets, 0u);
      unknown += rep.unknownSamplerRecords;
      for (const FlowRecord& f : out) got.push_back(f.SamplingRate);
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(unknown, r.unknown);
  }
}

// Template withdrawal (IPFIX), Forget, and the data records a Report counts.
TEST(Decoder, TemplateWithdrawalAndForget) {
  const std::vector<FlowRecord> one = {flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5)};
  const Bytes opt = testing::OptionsTemplateBody(400, 1, {{149, 4}, {34, 4}});
  Bytes optRecord;
  PutUint(optRecord, 1, 4);
  PutUint(optRecord, 100, 4);
  // A template record without fields has field count 0, which is the IPFIX form of a withdrawal.
  auto withdraw = [](uint16_t id) { return testing::TemplateBody({{id, {}}}); };
  // Each row announces templates 256, 257 and options template 400, then
  // decodes `then`: its data sets 256, 257 and options set 400 in that order.
  struct Row {
    const char* name;
    Bytes then;
    uint32_t unknown;  // data sets skipped
    size_t records;
    uint32_t dataRecords;
  };
  auto data = [&](MessageBuilder m) {
    // Takes the builder by value and appends the same three data sets after whatever the row put
    // first. A withdrawal therefore has to work within its own datagram, for the sets behind it.
    return m.Records(256, one).Records(257, one).Set(400, optRecord).Build();
  };
  // Each of the three data sets holds one record, so with nothing withdrawn there are 2 flows and
  // 3 data records, the options record being counted but giving no flow. Each withdrawn template
  // turns one set into an unknown one and takes 1 from dataRecords. Withdrawing with id 2 must
  // leave options template 400 alone, so 1 data record remains there, and id 3 must leave 256 and
  // 257 alone.
  const std::vector<Row> rows = {
      {"nothing withdrawn", data(MessageBuilder()), 0, 2, 3},
      {"one template withdrawn", data(MessageBuilder().Set(2, withdraw(256))), 1, 1, 2},
      {"template id 2 withdraws every data template", data(MessageBuilder().Set(2, withdraw(2))), 2,
       0, 1},
      {"an options template withdrawn by its id", data(MessageBuilder().Set(3, withdraw(400))), 1,
       2, 2},
      {"template id 3 withdraws every options template", data(MessageBuilder().Set(3, withdraw(3))),
       1, 2, 2},
      {"withdrawn, then announced again",
       data(MessageBuilder().Set(2, withdraw(2)).Templates({V4Template(256), V4Template(257)})), 0,
       2, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Decoder d;
    std::vector<FlowRecord> out;
    ASSERT_TRUE(d.DecodeMessage(
        "r", MessageBuilder().Templates({V4Template(256), V4Template(257)}).Set(3, opt).Build(),
        out));
    const Decoder::Report rep = d.Decode("r", r.then, out);
    ASSERT_TRUE(rep.status);
    EXPECT_EQ(rep.unknownTemplateSets, r.unknown);
    EXPECT_EQ(out.size(), r.records);
    EXPECT_EQ(rep.dataRecords, r.dataRecords);
  }

  // NetFlow v9 knows no withdrawal: a template of no fields replaces the old one.
  Decoder v9;
  std::vector<FlowRecord> out;
  ASSERT_TRUE(
      v9.DecodeMessage("r", testing::V9Builder().Templates({V4Template(256)}).Build(), out));
  const Decoder::Report rep =
      v9.Decode("r", testing::V9Builder().Templates({{256, {}}}).Records(256, one).Build(), out);
  // Zero unknown sets together with no flows shows that template 256 still exists, now with
  // records of length 0. Under IPFIX rules the same template would have been a withdrawal and the
  // set would count as unknown.
  EXPECT_EQ(rep.unknownTemplateSets, 0u);
  EXPECT_TRUE(out.empty());

  // Forget drops one domain's templates and samplers; other domains and
  // exporters keep theirs.
  Decoder d;
  for (uint32_t domain : {1u, 2u}) {
    ASSERT_TRUE(d.DecodeMessage(
        "r", MessageBuilder(kExportTime, domain).Templates({V4Template(256)}).Build(), out));
  }
  ASSERT_TRUE(d.DecodeMessage("s", MessageBuilder().Templates({V4Template(256)}).Build(), out));
  // The three checks below vary one part of the key at a time: the forgotten domain itself, the
  // same exporter with domain 2, and domain 1 of exporter s.
  d.Forget("r", 1);
  EXPECT_EQ(d.Decode("r", MessageBuilder(kExportTime, 1).Records(256, one).Build(), out)
                .unknownTemplateSets,
            1u);
  EXPECT_EQ(d.Decode("r", MessageBuilder(kExportTime, 2).Records(256, one).Build(), out)
                .unknownTemplateSets,
            0u);
  EXPECT_EQ(d.Decode("s", MessageBuilder(kExportTime, 1).Records(256, one).Build(), out)
                .unknownTemplateSets,
            0u);
}

TEST(Decoder, PeekHeader) {
  auto ipfix = PeekHeader(MessageBuilder(kExportTime, 7).Sequence(4242).Build());
  ASSERT_TRUE(ipfix);
  EXPECT_EQ(ipfix->version, 10);
  EXPECT_EQ(ipfix->domain, 7u);
  EXPECT_EQ(ipfix->sequence, 4242u);
  auto v9 = PeekHeader(testing::V9Builder(kExportTime, 9).Sequence(17).Uptime(99000).Build());
  // Stops the test before the header is read when PeekHeader returned nothing.
  ASSERT_TRUE(v9);
  EXPECT_EQ(v9->version, 9);
  EXPECT_EQ(v9->domain, 9u);
  EXPECT_EQ(v9->sequence, 17u);
  EXPECT_EQ(v9->uptimeMs, 99000u);
  EXPECT_FALSE(PeekHeader(Bytes(15, 0)));
  EXPECT_FALSE(PeekHeader(MessageBuilder().Version(5).Build()));
  // These 18 bytes would be enough for an IPFIX header of 16, but version 9 needs 20, so the size
  // limit has to depend on the version.
  EXPECT_FALSE(PeekHeader(Bytes{0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Decoder, UintN) {
  struct Row {
    Bytes b;
    uint64_t want;
  };
  // The last row has 9 bytes: 0xff is shifted out at the top and the low 8 bytes remain. The empty
  // row must give 0 without reading any byte.
  std::vector<Row> rows = {
      {{}, 0},
      {{0x12}, 0x12},
      {{0x12, 0x34}, 0x1234},
      {{0x12, 0x34, 0x56}, 0x123456},
      {{1, 2, 3, 4}, 0x01020304},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
      {{0xff, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.b.size());
    EXPECT_EQ(uintN(r.b), r.want);
  }
}

// Each message carries its template as well as its data, so the threads keep replacing the entry
// for "shared" while others decode with it. A reader must see either the old or the new template
// whole; one lost or cut set would lower the total.
TEST(Decoder, ConcurrentCallsAreSafe) {
  Decoder d;
  std::vector<FlowRecord> v4(10, flow("192.0.2.1", "192.0.2.2", 6, 1, 2, 3, 4, 5));
  Bytes msg = MessageBuilder().Templates({V4Template(256)}).Records(256, v4).Build();
  std::vector<std::jthread> threads;
  std::atomic<size_t> total{0};
  const std::string names[] = {"a", "b", "c", "d"};
  for (const std::string& name : names) {
    // The lambda refers to an element of names, to the decoder and to the counter, so all of these
    // must live until the threads have ended.
    threads.emplace_back([&d, &msg, &total, &name] {
      std::vector<FlowRecord> out;
      for (int i = 0; i < 200; ++i) {
        if (d.DecodeMessage(name, msg, out)) total += out.size();
        if (d.DecodeMessage("shared", msg, out)) total += out.size();
      }
    });
  }
  // Destroying a jthread joins it, so this line waits for all four. It has to come before the
  // total is read, and also before names and total go out of scope, as they are declared after the
  // vector and would be destroyed first.
  threads.clear();
  // 4 threads, 200 rounds, 2 calls a round and 10 records a call make 16000 records. A failed call
  // adds nothing, so errors show up here too.
  EXPECT_EQ(total.load(), 4u * 200 * 2 * 10);
}

// The fuzzing seeds are well-formed: each (after its first byte, which picks
// the exporter name) decodes without error into at least one record.
TEST(Decoder, FuzzSeedsDecode) {
  const std::filesystem::path dir = std::filesystem::path(VELMORA_IPFIX_TESTDATA) / "fuzz_corpus";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument are needed: without them the compiler would
    // read the line as a function declaration.
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must come before subspan(1) below, which is undefined on an empty span.
    ASSERT_FALSE(b.empty());
    // With a new Decoder for each file, a seed has to bring its own template to yield a record.
    Decoder d;
    auto got = d.DecodeMessage("seed", std::span<const uint8_t>(b).subspan(1));
    EXPECT_FALSE(got.err) << got.err->Message();
    EXPECT_FALSE(got.records.empty());
    ++seeds;
  }
  // Guards against a corpus directory that is empty or nearly so, in which case the loop would
  // check little or nothing and the test would still pass.
  EXPECT_GE(seeds, 3u);
}

}  // namespace
}  // namespace velmora::ipfix
