#include "config_check.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace velmora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The lines logged while it lives, without their date and time.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink keeps this object's address, so the object has to stay in place until its
    // destructor clears the sink.
    log::SetSink([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes; the trailing newline goes too.
      std::string l(line.substr(20));
      // The test for empty comes first because back() on an empty string is undefined.
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  // Runs before lines_ is destroyed, so no later log line can be written into a dead vector.
  ~CapturedLog() { log::SetSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A file in /tmp with the given content, removed again when the object goes out of scope.
class TempConfig {
 public:
  explicit TempConfig(const std::string& content) {
    // A writable array, not a literal: mkstemp replaces the six X in place, and the finished name
    // is copied to path_ only after the call.
    char name[] = "/tmp/velmorad-check-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // EXPECT and not ASSERT, which returns from the function and cannot be used in a constructor.
    // A failed mkstemp shows here as well, since writing to descriptor -1 gives -1.
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }
  ~TempConfig() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The listen address is quoted so that a bare 4739 stays a string in YAML. The extra text follows
// at top level and has to bring whole lines of its own.
std::string configText(const std::string& listen = "127.0.0.1:4739",
                       const std::string& sender = "127.0.0.1", const std::string& extra = "") {
  return "instance: lab\n"
         "listen_addr: \"" +
         listen +
         "\"\n"
         "senders: [{ip: \"" +
         sender +
         "\", name: r}]\n"
         "enactor: {url: http://127.0.0.1:8080, token: t}\n" +
         extra;
}

TEST(CheckConfig, JudgesTheFile) {
  struct Row {
    std::string name;
    std::string text;
    int status;
    std::vector<std::string> problems;  // the lines before the last, in order
    std::string summary;                // the attributes of the last line
  };
  // The rows run from a clean file through two that only warn to one that fails to load and three
  // that load but fail a trial build, so both branches of CheckConfig are taken.
  const Row rows[] = {
      {"clean", configText(), 0, {}, "warnings=0 errors=0"},
      {"a misspelt key",
       configText() + "detectors:\n  scan: {distinct_dst_treshold: 50}\n",
       1,
       {"WARN unknown configuration key detectors.scan.distinct_dst_treshold (did you mean "
        "distinct_dst_threshold?) line=6"},
       "warnings=1 errors=0"},
      {"a negative threshold",
       configText() + "attack: {syn_flood: {floor_kpps: -5}}\n",
       1,
       {"WARN negative configuration value attack.syn_flood.floor_kpps: -5 line=5"},
       "warnings=1 errors=0"},
      {"invalid, with the warning that explains it",
       "instance: lab\nlisten_addr: \":4739\"\nsenders: [{ip: 127.0.0.1, name: r}]\n"
       "enactr: {url: http://127.0.0.1:8080, token: t}\n",
       1,
       {"WARN unknown configuration key enactr (did you mean enactor?) line=4",
        "ERROR config err=\""},
       "warnings=1 errors=1"},
      {"a sender that is not an address (past validation)",
       configText("127.0.0.1:4739", "10.0.0.300"),
       1,
       {"ERROR collector err=\"sender \\\"10.0.0.300\\\": "},
       "warnings=0 errors=1"},
      {"a listen address without a port",
       configText("4739"),
       1,
       {"ERROR collector err=\"resolve \\\"4739\\\": "},
       "warnings=0 errors=1"},
      {"an sFlow listen address without a port",
       configText("127.0.0.1:4739", "127.0.0.1", "sflow_listen_addr: \"6343\"\n"),
       1,
       {"ERROR sflow collector err=\"resolve \\\"6343\\\": "},
       "warnings=0 errors=1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // File and capture are made anew for each row, so no row sees the lines of the one before.
    TempConfig f(r.text);
    CapturedLog log;
    EXPECT_EQ(CheckConfig(f.path()), r.status);
    // Has to stop the test: back() needs a line, and size() - 1 below would wrap around on an
    // empty list.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), "INFO configuration checked path=" + f.path() + " " + r.summary);
    for (size_t i = 0; i < r.problems.size(); ++i) {
      // The last line is the summary, so a problem must lie before it: two problems need at least
      // three lines.
      ASSERT_LT(i, log.lines().size() - 1);
      // Only the start is compared, because a row may end where unpredictable text follows, such
      // as the random file name in a config error.
      EXPECT_EQ(log.lines()[i].substr(0, r.problems[i].size()), r.problems[i]);
    }
  }
}

TEST(CheckConfig, AFileThatDoesNotLoadIsOneConfigError) {
  CapturedLog log;
  EXPECT_EQ(CheckConfig("/nonexistent/velmorad.yaml"), 1);
  EXPECT_THAT(log.lines(),
              ElementsAre("ERROR config err=\"open /nonexistent/velmorad.yaml: no such file or "
                          "directory\"",
                          "INFO configuration checked path=/nonexistent/velmorad.yaml warnings=0 "
                          "errors=1"));
}

// The misspelt key leaves instance unset, so one slip gives both a warning and an error; the
// absent senders and enactor bring the errors to 3.
TEST(CheckConfig, TheWarningComesBeforeTheErrorItExplains) {
  TempConfig f("instanse: lab\nlisten_addr: \":4739\"\n");
  CapturedLog log;
  EXPECT_EQ(CheckConfig(f.path()), 1);
  // Every problem, not only the first.
  const std::string err = "ERROR config err=\"" + f.path() + ": ";
  EXPECT_THAT(log.lines(),
              ElementsAre("WARN unknown configuration key instanse (did you mean instance?) line=1",
                          HasSubstr(err + "instance is required\""),
                          HasSubstr(err + "at least one sender is required\""),
                          HasSubstr(err + "enactor url and token are required\""),
                          HasSubstr("warnings=1 errors=3")));
}

TEST(LoadConfig, LogsTheWarningsAndGivesTheConfiguration) {
  TempConfig f(configText() + "metrics_adr: \":9108\"\n");
  CapturedLog log;
  auto got = LoadConfig(f.path());
  // Stops here on a failed load, as the lines below read the configuration through got.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Instance, "lab");
  // The suggested name is only logged; the value is not carried over to the setting it resembles.
  EXPECT_EQ(got->MetricsAddr, "");
  EXPECT_THAT(log.lines(), ElementsAre("WARN unknown configuration key metrics_adr (did you mean "
                                       "metrics_addr?) line=5"));
}

}  // namespace
}  // namespace velmora::daemon
