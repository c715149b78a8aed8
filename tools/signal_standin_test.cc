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

  // The default header matches the token set by signalWithToken, so tests not concerned with
  // authorisation can leave it out.
  httplib::Result Put(const std::string& body, const std::string& auth = "Bearer s3cret") {
    return client().Put("/v0/announcements", Auth(auth), body, "application/json");
  }
  httplib::Result GetHeld(const std::string& auth = "Bearer s3cret") {
    return client().Get("/v0/announcements", Auth(auth));
  }
};

SignalOptions signalWithToken() { return testing::WithToken<SignalOptions>("s3cret"); }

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
  // The set held at this point is the empty one, which looks the same as the starting state.
  // Sending a non-empty set again proves that GET returns the latest.
  ASSERT_TRUE(s.Put(kDesiredSet));
  auto held = s.GetHeld();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, kDesiredSet);
  EXPECT_EQ(held->get_header_value("Content-Type"), "application/json");
  std::remove(file.c_str());
}

TEST(SignalStandin, ChecksTheBearerToken) {
  Signal s(signalWithToken());
  // PUT and GET are both tried with each header, as each route makes its own call to the token
  // check.
  for (const auto& row : testing::AuthRows()) {
    SCOPED_TRACE(row.name);
    auto res = s.Put(kDesiredSet, row.auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.ok ? 200 : 401);
    auto held = s.GetHeld(row.auth);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, row.ok ? 200 : 401);
  }
  EXPECT_EQ(s.Out(), std::string(kDesiredSet) + "\n");  // only the authorised one
}

TEST(SignalStandin, RefusesABodyThatIsNotAnAnnouncementSet) {
  Signal s(signalWithToken());
  // In order: no body, text that is not JSON, JSON that is not an object, a missing member, a
  // member of the wrong type, a null member, and a list cut short.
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
  // Requests 1 and 2 fail by count; the third goes on to the percentage check, which is left at
  // its default here, and is expected to succeed.
  first2.common.failFirst = 2;
  // The random remainder is at most 99, so 100 percent fails each request whatever the seed.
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
    // A new server for each row restarts the request count that failFirst depends on.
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
    // The last status is enough to tell the rows apart: the one row ending in 200 has exactly one
    // accepted set, and the others have none.
    const bool oneAccepted = row.wantStatuses.back() == 200;
    EXPECT_EQ(s.Out(), oneAccepted ? std::string(kDesiredSet) + "\n" : "");
    // Read from the object directly, so the check does not depend on the GET route.
    EXPECT_EQ(s.standin().Held(), oneAccepted ? kDesiredSet : kEmptySet);
  }
}

}  // namespace
}  // namespace velmora::tools
