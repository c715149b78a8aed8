/*
 * Tests the log's line format, its level filter and its output from several threads. FormatLine is
 * checked directly, while the other tests capture lines through SetSink. Level and sink are
 * process-wide, so a test that changes them restores INFO and standard error before it checks the
 * captured lines.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

namespace velmora::log {
namespace {

std::string Tail(const std::string& line) {
  // Drop "YYYY/MM/DD HH:MM:SS ".
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << line;
  // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all.
  return line.substr(20);
}

TEST(Log, LineFormatAndQuoting) {
  Time t = std::chrono::system_clock::now();
  struct Row {
    const char* name;
    Level level;
    Attrs attrs;
    const char* want;
  } rows[] = {
      {"bare values",
       Level::kInfo,
       {{"n", 5}, {"u", uint64_t(7)}, {"ok", true}, {"s", "edge-1"}},
       "INFO m n=5 u=7 ok=true s=edge-1\n"},
      {"quoted",
       Level::kWarn,
       {{"e", ""}, {"sp", "a b"}, {"eq", "a=b"}, {"q", "a\"b"}, {"nl", "a\nb"}},
       "WARN m e=\"\" sp=\"a b\" eq=\"a=b\" q=\"a\\\"b\" nl=\"a\\nb\"\n"},
      {"typed",
       Level::kError,
       {Err(velmora::Error::Wrap("listen", velmora::Error("bad port"))),
        {"d", Duration(std::chrono::minutes(2))},
        {"f", 1.0},
        {"g", 0.25}},
       "ERROR m err=\"listen: bad port\" d=2m0s f=1 g=0.25\n"},
      {"group",
       Level::kInfo,
       {Group("scope", {{"ip", "192.0.2.7"}, {"group", "g1"}}), {"x", 1}},
       "INFO m scope.ip=192.0.2.7 scope.group=g1 x=1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // FormatLine does not consult the process-wide level; Tail cuts off the stamp, which depends
    // on the local zone.
    EXPECT_EQ(Tail(FormatLine(t, r.level, "m", r.attrs)), r.want);
  }
}

TEST(Log, DebugIsNeverWrittenAndLinesDoNotInterleave) {
  std::vector<std::string> lines;
  // The vector needs no lock of its own, as the log calls the sink with its mutex held.
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Debug("hidden", {{"a", 1}});
  {
    // The jthreads join at the end of this block, so the Plain line below comes last.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([i] {
        for (int k = 0; k < 200; ++k) Info("tick", {{"thread", i}, {"k", k}});
      });
    }
  }
  Plain("attack: started 1");
  // Removed before the checks, since the sink refers to a local vector and a failed ASSERT returns
  // at once.
  SetSink(nullptr);
  // 4 threads times 200 records, plus the Plain line; the Debug record is dropped at the starting
  // level, INFO.
  ASSERT_EQ(lines.size(), 801u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], std::regex(R"(.{19} INFO tick thread=\d k=\d+\n)")))
        << lines[i];
  }
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(.{19} attack: started 1\n)")));
}

TEST(Log, LevelDecidesWhatIsWritten) {
  struct Case {
    std::string_view level;
    std::vector<std::string_view> written;  // of DEBUG, INFO, WARN, ERROR
  };
  const Case cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::optional<Level> level = ParseLevel(c.level);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(LevelName(*level), c.level);
    std::vector<std::string> lines;
    SetSink([&](std::string_view l) { lines.emplace_back(l); });
    SetLevel(*level);
    Debug("m");
    Info("m");
    Warn("m");
    Error("m");
    Plain("failure text");  // whatever the level
    SetLevel(Level::kInfo);
    SetSink(nullptr);
    // The extra line is the Plain text, which is written at each level.
    ASSERT_EQ(lines.size(), c.written.size() + 1);
    for (size_t i = 0; i < c.written.size(); ++i) {
      EXPECT_EQ(Tail(lines[i]), std::string(c.written[i]) + " m\n");
    }
  }
  // INFO is the form printed in lines, not a name that ParseLevel accepts.
  for (std::string_view bad : {"", "INFO", "warning", "trace"}) {
    EXPECT_FALSE(ParseLevel(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora::log
