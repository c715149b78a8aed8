#include "base/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

inline constexpr Sentinel kTestSentinel{"test sentinel"};
inline constexpr Sentinel kOther{"other"};

Result<int> Inner(bool fail) {
  if (fail) return Fail(kTestSentinel);
  return 7;
}

Result<int> Outer(bool fail) {
  ASSIGN_OR_RETURN(int v, Inner(fail));
  return v + 1;
}

Status Chain(bool fail) {
  RETURN_IF_ERROR(Outer(fail));
  return {};
}

TEST(Error, WrapKeepsTextAndIdentity) {
  Error base(kTestSentinel);
  Error wrapped = Error::Wrap("listen \":1\"", Error::Wrap("socket", base));
  EXPECT_EQ(wrapped.Message(), "listen \":1\": socket: test sentinel");
  EXPECT_TRUE(wrapped.Is(kTestSentinel));
  EXPECT_FALSE(wrapped.Is(kOther));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "socket: test sentinel");
  // Identity is not the text: an error with the same words is another error.
  EXPECT_FALSE(Error("test sentinel").Is(kTestSentinel));
  EXPECT_TRUE(Wrapf(base, "ctx {}", 1).Is(Error(kTestSentinel)));
}

TEST(Error, WithDetailPutsTheCauseFirst) {
  Error e = Error::WithDetail(Error(kTestSentinel), "maintenance");
  EXPECT_EQ(e.Message(), "test sentinel: maintenance");
  EXPECT_TRUE(e.Is(kTestSentinel));
  EXPECT_FALSE(e.Is(kOther));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "test sentinel");
  EXPECT_TRUE(Error::Wrap("poll", e).Is(kTestSentinel));
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(*Outer(false), 8);
  auto r = Outer(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTestSentinel));
  EXPECT_TRUE(Chain(false).has_value());
  EXPECT_TRUE(Chain(true).error().Is(kTestSentinel));
}

TEST(Error, Quote) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", "abc", "\"abc\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control", std::string("a\nb\tc\x01", 6), "\"a\\nb\\tc\\x01\""},
      {"utf8 kept", "gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
      {"invalid utf8", "a\xFF", "\"a\\xff\""},
      {"del", "\x7f", "\"\\x7f\""},
      {"empty", "", "\"\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Quote(r.in), r.want);
  }
}

}  // namespace
}  // namespace velmora
