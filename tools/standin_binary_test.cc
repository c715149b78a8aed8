// The stand-in programs themselves: each prints its address, records a
// request on standard output, ends with status 0 on SIGTERM, and refuses a bad
// option with status 2.
#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/subprocess.h"

namespace velmora::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Program {
  std::string name;
  std::string path;
  std::string method, route, body;  // one request it accepts
  std::string stopped;              // its last log line's start
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"policy", VELMORA_STANDIN_PATH, "POST", "/v0/commands",
       R"({"id":"6f1c2a8e-1b2c-5d3e-8f4a-0b1c2d3e4f50","action":"report-attack","mode":"advise"})",
       "INFO policy stand-in stopped accepted=1"},
      {"signal", VELMORA_SIGNAL_STANDIN_PATH, "PUT", "/v0/announcements",
       R"({"announcements":[{"id":"42","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}}]})",
       "INFO signal stand-in stopped accepted=1"},
      {"webhook", VELMORA_WEBHOOK_STANDIN_PATH, "POST", "/hooks/velmora",
       R"({"version":1,"event":"attack.started","at":"2026-12-18T01:02:03Z"})",
       "INFO webhook stand-in stopped accepted=1"},
  };
  return all;
}

TEST(StandinBinary, ServesUntilTerminated) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    // All programs run within one test and one process, so TestTempPath gives them the same stem;
    // p.name in the suffix keeps their files apart.
    std::string out = testing::TestTempPath(p.name + "_out.txt");
    std::string err = testing::TestTempPath(p.name + "_err.txt");
    // Port 0 lets the system pick a free port, so parallel test runs don't collide. With -token
    // set, the request below also has to pass the bearer check.
    pid_t pid = testing::Spawn({p.path, "-listen", "127.0.0.1:0", "-token", "s3cret"}, out, err);
    ASSERT_GT(pid, 0);
    // The chosen port is known only from the start-up line on standard error, so this polls that
    // file and gives 0 if no address appears in about 10 s.
    int port = testing::WaitForListenPort(err);
    ASSERT_GT(port, 0) << testing::ReadFile(err);
    httplib::Client cli("127.0.0.1", port);
    httplib::Request req;
    req.method = p.method;
    req.path = p.route;
    req.body = p.body;
    req.headers = {{"Authorization", "Bearer s3cret"}, {"Content-Type", "application/json"}};
    auto res = cli.send(req);
    // A transport failure gives an empty result, so this must stop the test before res is
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ::kill(pid, SIGTERM);
    // Waiting first means both files are complete when they are read. A child killed by an
    // unhandled SIGTERM would give 128 + 15 = 143, so 0 shows that it shut down by itself.
    EXPECT_EQ(testing::WaitExit(pid), 0);
    EXPECT_EQ(testing::ReadFile(out), p.body + "\n");
    EXPECT_THAT(testing::ReadFile(err), HasSubstr(p.stopped));
  }
}

TEST(StandinBinary, UsageErrorsExitWith2) {
  struct Row {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  };
  // The numbers lie just outside their ranges: 101 against a maximum of 100, and 199 against a
  // minimum of 200.
  const Row rows[] = {
      {VELMORA_STANDIN_PATH,
       {"-fail-percent", "101"},
       "velmora-policy-standin: invalid value \"101\" for flag -fail-percent: want an integer "
       "from 0 to 100"},
      {VELMORA_SIGNAL_STANDIN_PATH,
       {"-reply-status", "199"},
       "velmora-signal-standin: invalid value \"199\" for flag -reply-status: want an integer "
       "from 200 to 599"},
      {VELMORA_SIGNAL_STANDIN_PATH, {"extra"}, "velmora-signal-standin: unexpected argument extra"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // Each row can reuse these names because its child is awaited before the next one starts, and
    // Spawn truncates the files.
    std::string out = testing::TestTempPath("standin_out.txt");
    std::string err = testing::TestTempPath("standin_err.txt");
    std::vector<std::string> argv = {r.path};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    pid_t pid = testing::Spawn(argv, out, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testing::WaitExit(pid), 2);
    // The message must come first on standard error, so nothing may be logged before the options
    // are parsed; text after it is allowed.
    EXPECT_THAT(testing::ReadFile(err), StartsWith(r.want));
  }
}

}  // namespace
}  // namespace velmora::tools
