/*
 * Pins NewSHA1 to fixed results, including a namespace that is itself a NewSHA1 result, and checks
 * that ParseUuid takes either letter case, that String gives lower case, and that a refusal quotes
 * the offending text.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Expected values were computed independently with another UUID implementation.
TEST(Uuid, NewSHA1KnownValues) {
  const Uuid dns{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                  0xd4, 0x30, 0xc8}};
  struct Row {
    const char* name;
    Uuid space;
    std::string_view text;
    std::string want;
  } rows[] = {
      {"url namespace", kUrlNamespace, "http://www.example.com/",
       "fcde3c85-2270-590f-9e7c-ee003d65e0e2"},
      {"dns namespace", dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {"nested", NewSHA1(kUrlNamespace, "velmora/command"),
       "edge-1|198.51.100.7|scan-fanout|1717243800", "0abc4d40-2cb6-5667-bbac-a7dfa2cc3722"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Uuid u = NewSHA1(r.space, r.text);
    EXPECT_EQ(u.String(), r.want);
    EXPECT_EQ(u.String().size(), 36u);
    // Byte 6 opens the third group: 590f in the first row gives 5.
    EXPECT_EQ(u.bytes[6] >> 4, 5);           // version 5
    // Byte 8 opens the fourth group: 9e7c in the first row gives 0x9e & 0xc0 = 0x80.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);      // RFC 4122 variant
    EXPECT_EQ(NewSHA1(r.space, r.text), u);  // a pure function of its inputs
  }
}

TEST(Uuid, ParseRoundTrip) {
  auto u = ParseUuid("6BA7B811-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, kUrlNamespace);
  EXPECT_EQ(kUrlNamespace.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  // In order: nothing, 35 characters, a non-hex digit, and 37 characters, so a valid UUID with a
  // tail must fail too.
  for (std::string_view bad :
       {"", "6ba7b811-9dad-11d1-80b4-00c04fd430c", "zba7b811-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c8x"}) {
    SCOPED_TRACE(bad);
    auto r = ParseUuid(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid uuid " + Quote(bad));
  }
}

}  // namespace
}  // namespace velmora
