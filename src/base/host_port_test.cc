#include "base/host_port.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(SplitHostPort, Table) {
  struct Row {
    std::string name, addr, host, port, err;
  } rows[] = {
      {"ipv4", "127.0.0.1:4739", "127.0.0.1", "4739", ""},
      {"name", "localhost:http", "localhost", "http", ""},
      {"empty host", ":9100", "", "9100", ""},
      {"bracketed ipv6", "[::1]:9100", "::1", "9100", ""},
      {"bracketed empty", "[]:1", "", "1", ""},
      {"empty port kept", "127.0.0.1:", "127.0.0.1", "", ""},
      {"no colon", "127.0.0.1", "", "", "missing port in address"},
      {"bare ipv6", "::1:4739", "", "", "too many colons in address"},
      {"open bracket", "[::1:4739", "", "", "missing ']' in address"},
      {"lone bracket", "[:80", "", "", "missing ']' in address"},
      {"bracket inside", "a]b:80", "", "", "unexpected bracket in address"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = SplitHostPort(r.addr);
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), r.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Host, r.host);
    EXPECT_EQ(got->Port, r.port);
  }
}

TEST(ParsePort, Table) {
  struct Row {
    std::string text;
    int want;  // -1: refused
  } rows[] = {
      {"0", 0},     {"4739", 4739}, {"65535", 65535}, {"65536", -1}, {"", -1},
      {"http", -1}, {"-1", -1},     {"000080", -1},   {"80 ", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ParsePort(r.text);
    if (r.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid port \"" + r.text + "\"");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.want);
    }
  }
}

}  // namespace
}  // namespace velmora
