/*
 * Tests the parser, the writer and the policy check without a network or a daemon. Bodies are
 * spelled out as JSON text, so the tests also pin the wire form. The two larger tests run tables
 * of rows and compare the full error text as well as the sentinel, which means that rewording a
 * message in announcement.cc needs the same change here. Policy tests build Announcement values
 * directly and so do not go through ParseAnnouncements.
 */
#include "announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::bgp {
namespace {

// Puts the entries inside the outer object. A caller with several entries writes the commas
// between them itself.
std::string Set(const std::string& entries) { return "{\"announcements\":[" + entries + "]}"; }

// For literals that must parse. It does not call Masked, so the texts are given without host bits
// where a masked prefix is expected.
Prefix P(const char* text) { return Prefix::Parse(text).value(); }

// One entry of each accepted shape: a flowspec discard, an rtbh with an empty action, and an IPv6
// flowspec with a rate. The extra member "note" sits on the entry itself, where unknown names are
// skipped; inside match or action it would be refused.
TEST(ParseAnnouncements, ReadsTheDaemonsEntries) {
  auto got = ParseAnnouncements(Set(
      R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}},)"
      R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}},)"
      R"({"id":"44","kind":"flowspec","match":{"dst_prefix":"2001:db8::/64","proto":17,"src_port":123,"dst_port":80},"action":{"rate_limit_bps":1000000000},"note":"skipped"})"));
  // The ASSERT ends the test here on failure, so got is not dereferenced without a value.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // The whole struct is compared, so fields not named in the expected value are checked as well:
  // here both ports and the rate must be 0.
  EXPECT_EQ((*got)[0], (Announcement{.ID = "42",
                                     .Kind = RouteKind::kFlowspec,
                                     .Dst = P("203.0.113.7/32"),
                                     .Proto = 6,
                                     .TCPFlags = 2,
                                     .Discard = true}));
  EXPECT_EQ((*got)[1],
            (Announcement{.ID = "43", .Kind = RouteKind::kRtbh, .Dst = P("203.0.113.7/32")}));
  EXPECT_EQ((*got)[2], (Announcement{.ID = "44",
                                     .Kind = RouteKind::kFlowspec,
                                     .Dst = P("2001:db8::/64"),
                                     .Proto = 17,
                                     .SrcPort = 123,
                                     .DstPort = 80,
                                     .RateLimitBps = 1000000000}));
}

// An empty list is a valid set. It differs from a missing or null list, which the Refusals table
// expects to fail.
TEST(ParseAnnouncements, EmptySet) {
  auto got = ParseAnnouncements(R"({"announcements":[]})");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

// A /24 keeps the first 24 bits, so the last octet 77 becomes 0.
TEST(ParseAnnouncements, HostBitsGiveTheNetwork) {
  auto got = ParseAnnouncements(
      Set(R"({"id":"1","kind":"rtbh","match":{"dst_prefix":"203.0.113.77/24"},"action":{}})"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0].Dst.ToString(), "203.0.113.0/24");
}

// Zero and null must read like a member that was left out. The rate of 0 beside discard matters
// most: counted as given, it would make the entry fail for having both actions.
TEST(ParseAnnouncements, ZerosAndNullsAreAbsent) {
  auto got = ParseAnnouncements(Set(
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":0,"src_port":null},"action":{"discard":true,"rate_limit_bps":0}})"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0].Proto, 0);
  EXPECT_TRUE((*got)[0].Discard);
}

// The rows follow the order in which the parser meets its checks, from the body as a whole down to
// the rules that join kind, match and action. Each expected text includes the path, so a row also
// shows that the problem was found in the right place.
TEST(ParseAnnouncements, Refusals) {
  // The member want is the complete message: the sentinel's text, a colon and the detail. The
  // sentinel is held by pointer, so a row refers to the constant itself.
  struct Row {
    std::string name;
    std::string body;
    std::string want;
    const Sentinel* is;
  };
  // A valid match member without the entry's braces, to be spliced into rows whose problem lies
  // elsewhere.
  const std::string okMatch = R"("match":{"dst_prefix":"203.0.113.7/32"})";
  // In the row with a line break, the raw string holds a backslash and an n, which JSON decodes to
  // a real newline. The body therefore parses and it is decimalID that refuses the id. The row
  // with the repeated id expects index 1, the second entry, since the first was accepted before
  // the repeat was seen.
  const std::vector<Row> rows = {
      {"not JSON", "{", "malformed announcement set: body is not JSON", &kMalformed},
      {"not an object", "[]", "malformed announcement set: body is not a JSON object", &kMalformed},
      {"no list", "{}", "malformed announcement set: announcements: a list is required",
       &kMalformed},
      {"list is null", R"({"announcements":null})",
       "malformed announcement set: announcements: a list is required", &kMalformed},
      {"entry not an object", Set("1"),
       "malformed announcement set: announcements[0]: not an object", &kMalformed},
      {"id missing", Set(R"({"kind":"rtbh",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[0].id: a text of 1 to 20 decimal digits is "
       "required",
       &kMalformed},
      {"id a number", Set(R"({"id":42,"kind":"rtbh",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[0].id: a text of 1 to 20 decimal digits is "
       "required",
       &kMalformed},
      {"id with a line break", Set(R"({"id":"4\n2","kind":"rtbh",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[0].id: a text of 1 to 20 decimal digits is "
       "required",
       &kMalformed},
      {"id twice",
       Set(R"({"id":"1","kind":"rtbh",)" + okMatch + R"(,"action":{}},)" +
           R"({"id":"1","kind":"rtbh",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[1].id: \"1\" given twice", &kMalformed},
      {"kind missing", Set(R"({"id":"1",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[0].kind: a text is required", &kMalformed},
      {"unknown kind", Set(R"({"id":"1","kind":"redirect",)" + okMatch + R"(,"action":{}})"),
       "unknown announcement kind: announcements[0].kind \"redirect\" (flowspec or rtbh)",
       &kUnknownKind},
      {"match missing", Set(R"({"id":"1","kind":"rtbh","action":{}})"),
       "malformed announcement set: announcements[0].match: required", &kMalformed},
      {"no destination", Set(R"({"id":"1","kind":"rtbh","match":{},"action":{}})"),
       "malformed announcement set: announcements[0].match.dst_prefix: a prefix text is "
       "required",
       &kMalformed},
      {"bad destination",
       Set(R"({"id":"1","kind":"rtbh","match":{"dst_prefix":"203.0.113.7"},"action":{}})"),
       "malformed announcement set: announcements[0].match.dst_prefix: invalid prefix "
       "\"203.0.113.7\": no '/'",
       &kMalformed},
      {"unknown match member",
       Set(R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","src_prefix":"198.51.100.0/24"},"action":{"discard":true}})"),
       "malformed announcement set: announcements[0].match: unknown member \"src_prefix\"",
       &kMalformed},
      {"proto too large",
       Set(R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":256},"action":{"discard":true}})"),
       "malformed announcement set: announcements[0].match.proto: not an integer in 0..255",
       &kMalformed},
      {"negative port",
       Set(R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","dst_port":-1},"action":{"discard":true}})"),
       "malformed announcement set: announcements[0].match.dst_port: not an integer in 0..65535",
       &kMalformed},
      {"port as text",
       Set(R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","src_port":"53"},"action":{"discard":true}})"),
       "malformed announcement set: announcements[0].match.src_port: not an integer in 0..65535",
       &kMalformed},
      {"action missing", Set(R"({"id":"1","kind":"rtbh",)" + okMatch + "}"),
       "malformed announcement set: announcements[0].action: required", &kMalformed},
      {"unknown action member",
       Set(R"({"id":"1","kind":"flowspec",)" + okMatch + R"(,"action":{"redirect":"1:1"}})"),
       "malformed announcement set: announcements[0].action: unknown member \"redirect\"",
       &kMalformed},
      {"discard not a boolean",
       Set(R"({"id":"1","kind":"flowspec",)" + okMatch + R"(,"action":{"discard":1}})"),
       "malformed announcement set: announcements[0].action.discard: not a boolean", &kMalformed},
      {"flowspec without action",
       Set(R"({"id":"1","kind":"flowspec",)" + okMatch + R"(,"action":{}})"),
       "malformed announcement set: announcements[0].action: a flowspec entry needs discard or "
       "rate_limit_bps",
       &kMalformed},
      {"flowspec with both actions",
       Set(R"({"id":"1","kind":"flowspec",)" + okMatch +
           R"(,"action":{"discard":true,"rate_limit_bps":8}})"),
       "malformed announcement set: announcements[0].action: both discard and rate_limit_bps",
       &kMalformed},
      {"rtbh with a signature",
       Set(R"({"id":"1","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32","proto":6},"action":{}})"),
       "malformed announcement set: announcements[0].match: an rtbh entry takes dst_prefix alone",
       &kMalformed},
      {"rtbh with a rate",
       Set(R"({"id":"1","kind":"rtbh",)" + okMatch + R"(,"action":{"rate_limit_bps":8}})"),
       "malformed announcement set: announcements[0].action: an rtbh entry cannot limit a rate",
       &kMalformed},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, as the checks below are the same lines for every
    // row.
    SCOPED_TRACE(row.name);
    auto got = ParseAnnouncements(row.body);
    // A row that is wrongly accepted ends the whole test, so later rows do not run. Going on would
    // read an error that is not there.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.want);
    // Checked apart from the text, because callers such as statusFor choose by sentinel and not by
    // message.
    EXPECT_TRUE(got.error().Is(*row.is));
  }
}

// The result is compared as text, so member order, left-out zeros and the lack of spaces must all
// match the body above.
TEST(AnnouncementsJSON, WritesWhatItReads) {
  const std::string body = Set(
      R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}},)"
      R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}},)"
      R"({"id":"44","kind":"flowspec","match":{"dst_prefix":"2001:db8::/64","proto":17,"src_port":123,"dst_port":80},"action":{"rate_limit_bps":1000000000}})");
  auto got = ParseAnnouncements(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(AnnouncementsJSON(*got), body);
  // An empty set still writes the list member, since a body without it would be refused on the way
  // back.
  EXPECT_EQ(AnnouncementsJSON({}), R"({"announcements":[]})");
}

TEST(CheckPolicy, Table) {
  // MaxRoutes is 2 so that three entries are enough to pass the maximum. The two allowed prefixes
  // give each address family its own case.
  const Policy policy{.Allowed = {P("203.0.113.0/24"), P("2001:db8::/32")},
                      .RtbhMinLengthV4 = 24,
                      .RtbhMinLengthV6 = 48,
                      .MaxRoutes = 2};
  // The optional proto lets two entries share a destination and still be different routes.
  auto flow = [](const char* id, const char* dst, uint8_t proto = 0) {
    return Announcement{
        .ID = id, .Kind = RouteKind::kFlowspec, .Dst = P(dst), .Proto = proto, .Discard = true};
  };
  auto rtbh = [](const char* id, const char* dst) {
    return Announcement{.ID = id, .Kind = RouteKind::kRtbh, .Dst = P(dst)};
  };
  struct Row {
    std::string name;
    std::vector<Announcement> set;
    std::string want;  // "" accepted
    // Stays null in accepted rows; the loop below reads it only when an error is expected.
    const Sentinel* is = nullptr;
  };
  // The /23 covers the allowed /24 and is refused, as a destination must be at least as long as
  // the prefix that allows it. The IPv4-mapped address is IPv6 and does not match the IPv4 prefix.
  // 2001:db8::/40 lies inside the allowed /32, so as a blackhole it fails on 40 < 48 alone, and as
  // flowspec it passes. Two equal flows and one blackhole make 2 routes, because the kind is part
  // of the key; giving one flow proto 6 makes 3.
  const std::vector<Row> rows = {
      {"empty", {}, ""},
      {"inside", {flow("1", "203.0.113.7/32"), rtbh("2", "2001:db8:1::/48")}, ""},
      {"the allowed prefix itself", {rtbh("1", "203.0.113.0/24")}, ""},
      {"outside",
       {flow("1", "203.0.113.7/32"), flow("2", "198.51.100.7/32")},
       "outside the allowed prefixes: announcements[1].match.dst_prefix 198.51.100.7/32",
       &kOutsideAllowed},
      {"covering the allowed prefix",
       {flow("1", "203.0.112.0/23")},
       "outside the allowed prefixes: announcements[0].match.dst_prefix 203.0.112.0/23",
       &kOutsideAllowed},
      {"other family",
       {flow("1", "::ffff:203.0.113.7/128")},
       "outside the allowed prefixes: announcements[0].match.dst_prefix ::ffff:203.0.113.7/128",
       &kOutsideAllowed},
      {"blackholes at and beyond the minimum length",
       {rtbh("1", "203.0.113.0/25"), rtbh("2", "203.0.113.0/24")},
       ""},
      {"IPv6 blackhole shorter than /48",
       {rtbh("1", "2001:db8::/40")},
       "blackhole prefix too short: announcements[0].match.dst_prefix 2001:db8::/40 is shorter "
       "than /48",
       &kTooShort},
      {"a short flow route is no blackhole", {flow("1", "2001:db8::/40")}, ""},
      {"too many routes",
       {flow("1", "203.0.113.7/32"), flow("2", "203.0.113.8/32"), rtbh("3", "203.0.113.7/32")},
       "too many routes: 3 routes, at most 2",
       &kTooMany},
      {"entries making the same route count once",
       {flow("1", "203.0.113.7/32"), flow("2", "203.0.113.7/32"), rtbh("3", "203.0.113.7/32")},
       ""},
      {"another match is another route",
       {flow("1", "203.0.113.7/32"), flow("2", "203.0.113.7/32", 6), rtbh("3", "203.0.113.7/32")},
       "too many routes: 3 routes, at most 2",
       &kTooMany},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status st = CheckPolicy(row.set, policy);
    // An empty want marks a row that must be accepted. Its failure message prints the error that
    // came instead.
    if (row.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), row.want);
      EXPECT_TRUE(st.error().Is(*row.is));
    }
  }
}

// Needs its own policy: in the table above the only IPv4 prefix allowed is a /24, so an IPv4
// blackhole shorter than that would fail as outside before its length was looked at. Here the /16
// contains the /23, and the length check alone refuses it, as 23 < 24.
TEST(CheckPolicy, ShortBlackholeAgainstTheMinimum) {
  // The fields not named keep the defaults of Policy, so MaxRoutes is 1000 and plays no part here.
  const Policy policy{.Allowed = {P("203.0.0.0/16")}, .RtbhMinLengthV4 = 24};
  Status st =
      CheckPolicy({{.ID = "7", .Kind = RouteKind::kRtbh, .Dst = P("203.0.112.0/23")}}, policy);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "blackhole prefix too short: announcements[0].match.dst_prefix 203.0.112.0/23 is "
            "shorter than /24");
  EXPECT_TRUE(st.error().Is(kTooShort));
}

}  // namespace
}  // namespace velmora::bgp
