#include "policy_standin.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/running_standin.h"
#include "testing/subprocess.h"

namespace velmora::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A detection command as the daemon sends it (compact, members in its order).
constexpr const char* kCommand =
    R"({"id":"6f1c2a8e-1b2c-5d3e-8f4a-0b1c2d3e4f50","instance":"edge-1",)"
    R"("ts":"2024-06-01T12:10:10Z","action":"set-rate-profile","scope":{"ip":"198.51.100.7",)"
    R"("direction":"from-src"},"mode":"advise","class":"rate-overage","confidence":0.75,)"
    R"("evidence":{"bps":120000000,"share":0.5},"window":{"from":"2024-06-01T12:08:10Z",)"
    R"("to":"2024-06-01T12:10:10Z"},"profile":"gold"})";
// A mitigation command (an active "bng-acl" rung engaged), as the
// orchestrator sends it.
constexpr const char* kMitigate =
    R"({"id":"2b0f3c1d-6a7e-5f80-9c1d-2e3f4a5b6c7d","instance":"edge-1",)"
    R"("ts":"2024-06-01T12:10:10.5+02:00","action":"mitigate-attack","scope":{"ip":"203.0.113.7",)"
    R"("direction":"to-dst"},"mode":"enforce","class":"syn-flood","confidence":1,"evidence":{},)"
    R"("window":{"from":"2024-06-01T12:10:10.5+02:00","to":"2024-06-01T12:10:10.5+02:00"},)"
    R"("mitigate":{"mitigation_id":12,"rung":"bng-acl","op":"engage",)"
    R"("match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2}}})";
// The one command here that has both the action and the mode needed for a "blocked" reply:
// kCommand is only advised, and kMitigate is enforced but has another action.
constexpr const char* kBlock =
    R"({"id":"b","instance":"edge-1","action":"block-service","mode":"enforce","confidence":1})";

// The policy stand-in on a free loopback port.
class Policy : public testing::RunningStandin<PolicyStandin, PolicyOptions> {
 public:
  using RunningStandin::RunningStandin;

  // The default header matches the token from withToken(), so a test names auth only when the
  // token is what it checks.
  httplib::Result Post(const std::string& body, const std::string& auth = "Bearer s3cret") {
    return client().Post("/v0/commands", Auth(auth), body, "application/json");
  }
  httplib::Result GetGroups(const std::string& auth = "Bearer s3cret") {
    return client().Get("/v0/groups", Auth(auth));
  }
};

PolicyOptions withToken() { return testing::WithToken<PolicyOptions>("s3cret"); }

TEST(PolicyStandin, RecordsEachCommandAsOneCompactLineInItsOwnOrder) {
  std::string file = testing::TestTempPath("standin_commands.jsonl");
  std::remove(file.c_str());
  PolicyOptions o = withToken();
  o.common.linesFile = file;
  Policy s(o);
  // The same text re-spaced is printed in the compact form.
  std::string spaced = nlohmann::ordered_json::parse(kCommand).dump(2);
  // Both bodies hold the same members in the same order and differ only in white space, so they
  // must print alike.
  for (const std::string& body : {std::string(kCommand), spaced}) {
    auto res = s.Post(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"outcome":"accepted"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  // kCommand is already compact and its numbers print back as written, which allows a
  // byte-for-byte comparison.
  std::string want = std::string(kCommand) + "\n" + kCommand + "\n";
  EXPECT_EQ(s.Out(), want);
  EXPECT_EQ(testing::ReadFile(file), want);
  EXPECT_EQ(s.standin().accepted(), 2u);
}

TEST(PolicyStandin, PrintsMitigateCommandsLikeTheOthers) {
  Policy s(withToken());
  // kMitigate has mode "enforce" and must still be answered "accepted", since only block-service
  // commands are blocked.
  for (const char* cmd : {kMitigate, kCommand}) {
    auto res = s.Post(cmd);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"outcome":"accepted"})");
  }
  EXPECT_EQ(s.Out(), std::string(kMitigate) + "\n" + kCommand + "\n");
}

TEST(PolicyStandin, EnforcedBlockServiceGetsABlockId) {
  Policy s(withToken());
  auto first = s.Post(kBlock);
  auto second = s.Post(kBlock);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"outcome":"blocked","block_id":1})");
  EXPECT_EQ(second->body, R"({"outcome":"blocked","block_id":2})");
}

TEST(PolicyStandin, ChecksTheBearerToken) {
  Policy s(withToken());
  for (const auto& row : testing::AuthRows()) {
    SCOPED_TRACE(row.name);
    auto res = s.Post(kCommand, row.auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.ok ? 200 : 401);
    if (!row.ok) {
      EXPECT_EQ(res->body, R"({"error":"unauthorized"})");
    }
    auto groups = s.GetGroups(row.auth);
    ASSERT_TRUE(groups);
    // Here 503 means that the token was accepted: no groups file is set, so an authorized request
    // ends at "enrichment disabled".
    EXPECT_EQ(groups->status, row.ok ? 503 : 401);
  }
  EXPECT_EQ(s.Out(), std::string(kCommand) + "\n");  // only the authorised one
}

TEST(PolicyStandin, WithoutATokenOptionEveryRequestIsServed) {
  Policy s(PolicyOptions{});
  auto res = s.Post(kCommand, "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(PolicyStandin, FailsTheFirstNCommandsWith503AndDoesNotRecordThem) {
  PolicyOptions o = withToken();
  // With 2 the first two commands get 503 and the third goes through, although all three have the
  // same body.
  o.common.failFirst = 2;
  Policy s(o);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto res = s.Post(kCommand);
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
    if (res->status == 503) {
      EXPECT_EQ(res->body, R"({"error":"injected failure"})");
    }
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre(503, 503, 200));
  // One line for three requests: the failed ones return before they are printed.
  EXPECT_EQ(s.Out(), std::string(kCommand) + "\n");
}

TEST(PolicyStandin, FailPercentAnswersThatShareWith503) {
  struct Row {
    uint32_t percent;
    int want_failures;  // of 20; -1: some but not all
  };
  // 0 and 100 percent have exact results. For 50 the test accepts 1 to 19 failures and does not
  // fix which requests fail.
  for (Row row : {Row{0, 0}, Row{100, 20}, Row{50, -1}}) {
    SCOPED_TRACE(row.percent);
    PolicyOptions o = withToken();
    o.common.failPercent = row.percent;
    Policy s(o);
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
      auto res = s.Post(kCommand);
      ASSERT_TRUE(res);
      // The comparison adds 1 for a 503 and 0 otherwise.
      failures += res->status == 503;
    }
    if (row.want_failures >= 0) {
      EXPECT_EQ(failures, row.want_failures);
    } else {
      EXPECT_GT(failures, 0);
      EXPECT_LT(failures, 20);
    }
    // Injected failures must not count as accepted: 20 requests with 8 failures leave 12.
    EXPECT_EQ(s.standin().accepted(), uint64_t(20 - failures));
  }
}

TEST(PolicyStandin, RefusesABodyThatIsNotAJsonObject) {
  Policy s(withToken());
  // "[1,2]" is valid JSON and is refused only because it is not an object; the other three do not
  // parse at all.
  for (const char* body : {"", "nope", "[1,2]", "{\"id\":"}) {
    SCOPED_TRACE(body);
    auto res = s.Post(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  // The refusal comes before printing, so no part of a bad body reaches the output.
  EXPECT_EQ(s.Out(), "");
}

TEST(PolicyStandin, GroupsWithoutAFileAreDisabled) {
  // withToken() sets no groups file, and an empty path is what switches enrichment off.
  Policy s(withToken());
  auto res = s.GetGroups();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"error":"enrichment disabled"})");
}

TEST(PolicyStandin, GroupsServeTheFileAsItIsNow) {
  std::string file = testing::TestTempPath("standin_groups.json");
  const std::string v1 =
      R"({"epoch":"2024-06-01T12:00:00Z","groups":[{"group_id":"c1","prefixes":["192.0.2.0/24"],"rate_profile":"gold"}]})";
  const std::string v2 = R"({"epoch":"e7","groups":[]})";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the request reads it.
  std::ofstream(file, std::ios::trunc) << v1;
  PolicyOptions o = withToken();
  o.groupsFile = file;
  Policy s(o);
  auto res = s.GetGroups();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, v1);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  std::ofstream(file, std::ios::trunc) << v2;
  res = s.GetGroups();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, v2);
  // The path stays configured when the file is gone, so the reply is the 500 for an unreadable
  // file and not the 503 for disabled enrichment.
  std::remove(file.c_str());
  res = s.GetGroups();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(PolicyStandin, BindErrors) {
  httplib::Server taken;
  // taken holds this port until the test ends, so the "port in use" row finds it occupied.
  int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  struct Row {
    std::string name;
    PolicyOptions opts;
    std::string want;
  };
  PolicyOptions bad_listen, busy, bad_file;
  bad_listen.common.listen = "localhost";
  busy.common.listen = "127.0.0.1:" + std::to_string(port);
  // Port 0 lets the system choose a free port, so the listen address is fine and only the commands
  // file can make Bind fail.
  bad_file.common.listen = "127.0.0.1:0";
  bad_file.common.linesFile = "/nonexistent-dir/commands.jsonl";
  const std::vector<Row> rows = {
      {"listen without port", bad_listen, "listen: want host:port"},
      {"port in use", busy, "listen 127.0.0.1:" + std::to_string(port) + ": cannot bind"},
      {"commands file", bad_file,
       "open /nonexistent-dir/commands.jsonl: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // stdout only fills the parameter; no request is sent in this test, so no command line is
    // printed.
    PolicyStandin s(row.opts, stdout);
    auto got = s.Bind();
    ASSERT_FALSE(got);
    // The whole message is compared, so it must name the address or path that failed as well as
    // the reason.
    EXPECT_EQ(got.error().Message(), row.want);
  }
}

}  // namespace
}  // namespace velmora::tools
