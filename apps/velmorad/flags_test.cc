/*
 * Checks the command line from both sides: what ParseFlags decides for given arguments, and the
 * exact usage text. The parsing tests are tables whose rows each start from a fresh result, so
 * rows can be added or reordered freely.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

TEST(Flags, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool exit;
    int status;
    // The path expected after parsing. Rows that exit early or never set it expect the default, as
    // the flags are filled in even when the daemon is not to run.
    std::string config;
    std::string out;
    std::string errStart;  // prefix of err
  } rows[] = {
      {"defaults", {"velmorad"}, false, 0, "/etc/velmora/config.yaml", "", ""},
      {"config separate", {"velmorad", "-config", "a.yaml"}, false, 0, "a.yaml", "", ""},
      {"config equals", {"velmorad", "-config=b.yaml"}, false, 0, "b.yaml", "", ""},
      {"double dash", {"velmorad", "--config", "c.yaml"}, false, 0, "c.yaml", "", ""},
      {"version",
       {"velmorad", "-version"},
       true,
       0,
       "/etc/velmora/config.yaml",
       std::string(kVersion) + "\n",
       ""},
      {"version false",
       {"velmorad", "-version=false"},
       false,
       0,
       "/etc/velmora/config.yaml",
       "",
       ""},
      {"help",
       {"./velmorad", "-h"},
       true,
       0,
       "/etc/velmora/config.yaml",
       "",
       "Usage of ./velmorad:\n  -config string\n"},
      {"unknown",
       {"velmorad", "-nope"},
       true,
       2,
       "/etc/velmora/config.yaml",
       "",
       "flag provided but not defined: -nope\nUsage of velmorad:"},
      {"missing value",
       {"velmorad", "-config"},
       true,
       2,
       "/etc/velmora/config.yaml",
       "",
       "flag needs an argument: -config\n"},
      {"stops at positional",
       {"velmorad", "x", "-nope"},
       false,
       0,
       "/etc/velmora/config.yaml",
       "",
       ""},
  };
  for (const auto& r : rows) {
    // Puts the row's name into a failure message, since all rows share the same checks.
    SCOPED_TRACE(r.name);
    auto got = ParseFlags(r.args);
    EXPECT_EQ(got.exit, r.exit);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.flags.config, r.config);
    EXPECT_EQ(got.out, r.out);
    // Only as many characters as errStart has are compared, so the help and error rows need not
    // repeat the whole usage text.
    EXPECT_EQ(got.err.substr(0, r.errStart.size()), r.errStart);
  }
}

TEST(Flags, UsageListsTheOptionsWithDefault) {
  // The full text is compared, so a changed help string, default path or option order must be
  // changed here too. An option with a type shows it after its name, as in "-config string"; the
  // two switches have an empty type and show none.
  EXPECT_EQ(Usage("velmorad"),
            "Usage of velmorad:\n"
            "  -config string\n"
            "    \tconfig file path (default \"/etc/velmora/config.yaml\")\n"
            "  -check\n"
            "    \tload and validate the configuration, report every problem, start nothing; "
            "exit 0 only when it is clean\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

// Shows that -check works on either side of -config and with one dash or two, and that it does not
// by itself make ParseFlags ask for an exit.
TEST(Flags, Check) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool exit;
    bool check;
  } rows[] = {
      {"absent", {"velmorad", "-config", "a.yaml"}, false, false},
      {"before the file", {"velmorad", "-check", "-config", "a.yaml"}, false, true},
      {"after the file", {"velmorad", "-config=a.yaml", "--check"}, false, true},
      {"false", {"velmorad", "-check=false", "-config", "a.yaml"}, false, false},
      {"version wins", {"velmorad", "-check", "-version"}, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseFlags(r.args);
    // In the last row both exit and check are true, so a caller has to look at exit before acting
    // on check.
    EXPECT_EQ(got.exit, r.exit);
    EXPECT_EQ(got.flags.check, r.check);
  }
}

}  // namespace
}  // namespace velmora::daemon
