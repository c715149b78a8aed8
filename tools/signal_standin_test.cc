#include "signal_standin.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/running_standin.h"
#include "testing/subprocess.h"

namespace velmora::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A desired set as the daemon pushes it: a SYN flood's flowspec rule and the
// blackhole route of the same prefix.
constexpr const char* kDesiredSet =
    R"({"announcements":[{"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32",)"
    R"("proto":6,"tcp_flags":2},"action":{"discard":true}},{"id":"43","kind":"rtbh",)"
    R"("match":{"dst_prefix":"203.0.113.7/32"},"action":{}}]})";
constexpr const char* kEmptySet = R"({"announcements":[]})";

class Signal : public testing::RunningStandin<SignalStandin, SignalOptions> {
 public:
  using RunningStandin::RunningStandin;

  httplib::Result Put(const std::string& body, const std::string& auth = "Bearer s3cret") {
    return client().Put("/v0/announcements", Auth(auth), body, "application/json");
  }
  httplib::Result GetHeld(const std::string& auth = "Bearer s3cret") {
    return client().Get("/v0/announcements", Auth(auth));
  }
};

SignalOptions signalWithToken() {
  SignalOptions o;
  o.common.token = "s3cret";
  return o;
}

TEST(SignalStandin, RecordsEachSetAsOneCompactLineAndHoldsTheLast) {
  std::string file = testing::TestTempPath("signal_sets.jsonl");
  std::remove(file.c_str());
  SignalOptions o = signalWithToken();
  o.common.linesFile = file;
  Signal s(o);
  auto before = s.GetHeld();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, kEmptySet);
  // Spacing is dropped; member order is kept as received.
  for (const std::string& body :
       {nlohmann::ordered_json::parse(kDesiredSet).dump(2), std::string(kEmptySet)}) {
    auto res = s.Put(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"outcome":"accepted"})");
  }
  const std::string want = std::string(kDesiredSet) + "\n" + kEmptySet + "\n";
  EXPECT_EQ(s.Out(), want);
  EXPECT_EQ(testing::ReadFile(file), want);
  EXPECT_EQ(s.standin().accepted(), 2u);
  ASSERT_TRUE(s.Put(kDesiredSet));
  auto held = s.GetHeld();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, kDesiredSet);
  EXPECT_EQ(held->get_header_value("Content-Type"), "application/json");
  std::remove(file.c_str());
}

TEST(SignalStandin, ChecksTheBearerToken) {
  struct Row {
    std::string name;
    std::string auth;
    int want;
  };
  const std::vector<Row> rows = {
      {"no header", "", 401},
      {"wrong token", "Bearer nope", 401},
      {"token without the scheme", "s3cret", 401},
      {"right token", "Bearer s3cret", 200},
  };
  Signal s(signalWithToken());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = s.Put(kDesiredSet, row.auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.want);
    if (row.want == 401) {
      EXPECT_EQ(res->body, R"({"error":"unauthorized"})");
    }
    auto held = s.GetHeld(row.auth);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, row.want);
  }
  EXPECT_EQ(s.Out(), std::string(kDesiredSet) + "\n");  // only the authorised one
}

TEST(SignalStandin, RefusesABodyThatIsNotAnAnnouncementSet) {
  Signal s(signalWithToken());
  for (const char* body : {"", "nope", "[]", "{}", R"({"announcements":{}})",
                           R"({"announcements":null})", R"({"announcements":[)"}) {
    SCOPED_TRACE(body);
    auto res = s.Put(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"body is not an announcement set"})");
  }
  EXPECT_EQ(s.Out(), "");
}

TEST(SignalStandin, InjectedAndRequestedFailuresAreNeitherPrintedNorHeld) {
  struct Row {
    std::string name;
    SignalOptions opts;
    std::vector<int> wantStatuses;  // of three PUTs
    std::string wantBody;           // of the first answer
  };
  SignalOptions first2 = signalWithToken(), all = signalWithToken(), noContent = signalWithToken(),
                broken = signalWithToken();
  first2.common.failFirst = 2;
  all.common.failPercent = 100;
  noContent.replyStatus = 204;
  broken.replyStatus = 500;
  broken.replyBody = std::string(2000, 'x') + " out of memory";
  const Row rows[] = {
      {"first two fail", first2, {503, 503, 200}, R"({"error":"injected failure"})"},
      {"every one fails", all, {503, 503, 503}, R"({"error":"injected failure"})"},
      {"204 asked for", noContent, {204, 204, 204}, ""},
      {"500 with a long body", broken, {500, 500, 500}, broken.replyBody},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Signal s(row.opts);
    std::vector<int> statuses;
    std::string firstBody;
    for (int i = 0; i < 3; ++i) {
      auto res = s.Put(kDesiredSet);
      ASSERT_TRUE(res);
      statuses.push_back(res->status);
      if (i == 0) firstBody = res->body;
    }
    EXPECT_EQ(statuses, row.wantStatuses);
    EXPECT_EQ(firstBody, row.wantBody);
    const bool oneAccepted = row.wantStatuses.back() == 200;
    EXPECT_EQ(s.Out(), oneAccepted ? std::string(kDesiredSet) + "\n" : "");
    EXPECT_EQ(s.standin().Held(), oneAccepted ? kDesiredSet : kEmptySet);
  }
}

// The real program: it prints its address, records a set on standard output
// and ends with status 0 on SIGTERM.
TEST(SignalStandinBinary, ServesUntilTerminated) {
  std::string out = testing::TestTempPath("signal_out.txt");
  std::string err = testing::TestTempPath("signal_err.txt");
  pid_t pid = testing::Spawn(
      {VELMORA_SIGNAL_STANDIN_PATH, "-listen", "127.0.0.1:0", "-token", "s3cret"}, out, err);
  ASSERT_GT(pid, 0);
  int port = testing::WaitForListenPort(err);
  ASSERT_GT(port, 0) << testing::ReadFile(err);
  EXPECT_THAT(testing::ReadFile(err), HasSubstr("INFO signal stand-in listening addr=127.0.0.1:"));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Put("/v0/announcements", {{"Authorization", "Bearer s3cret"}}, kDesiredSet,
                     "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(testing::WaitExit(pid), 0);
  EXPECT_EQ(testing::ReadFile(out), std::string(kDesiredSet) + "\n");
  EXPECT_THAT(testing::ReadFile(err), HasSubstr("INFO signal stand-in stopped accepted=1"));
}

TEST(SignalStandinBinary, UsageErrorsExitWith2) {
  std::string out = testing::TestTempPath("signal_out.txt");
  std::string err = testing::TestTempPath("signal_err.txt");
  pid_t pid = testing::Spawn({VELMORA_SIGNAL_STANDIN_PATH, "-reply-status", "199"}, out, err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::WaitExit(pid), 2);
  EXPECT_THAT(testing::ReadFile(err),
              StartsWith("velmora-signal-standin: invalid value \"199\" for flag -reply-status: "
                         "want an integer from 200 to 599"));
}

}  // namespace
}  // namespace velmora::tools
