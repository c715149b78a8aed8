/*
 * Posts events to a running WebhookStandin and checks the reply statuses against what it printed.
 * Each test builds its own receiver, and the fixture's Post() fills in a matching token and a
 * path, so a test passes only what it varies.
 */
#include "webhook_standin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/running_standin.h"

namespace velmora::tools {
namespace {

// Must stay in the compact form dump() gives, since the tests compare it byte for byte with the
// output. Its members are not in alphabetical order, so sorting them would show up as a mismatch.
constexpr const char* kEvent =
    R"({"version":1,"event":"attack.started","at":"2026-12-18T01:02:03Z",)"
    R"("attack":{"id":42,"target":"asset:web"}})";

class Webhook : public testing::RunningStandin<WebhookStandin, WebhookOptions> {
 public:
  using RunningStandin::RunningStandin;

  httplib::Result Post(const std::string& body, const std::string& auth = "Bearer s3cret",
                       const std::string& path = "/hooks/velmora") {
    return client().Post(path, Auth(auth), body, "application/json");
  }
};

WebhookOptions webhookWithToken() { return testing::WithToken<WebhookOptions>("s3cret"); }

// Events on any path are printed as compact lines in the order received;
// what is not a JSON object, or not authorised, is refused and not printed.
TEST(WebhookStandin, PrintsEachAcceptedEventAsOneLine) {
  Webhook w(webhookWithToken());
  // The record is sent indented by dump(2) but expected back as kEvent, which shows that the body
  // is serialised anew.
  struct Row {
    std::string name, body, auth, path;
    int want;
  } rows[] = {
      {"record", nlohmann::ordered_json::parse(kEvent).dump(2), "Bearer s3cret", "/a", 200},
      {"chat message", R"({"text":"hello"})", "Bearer s3cret", "/services/T/B/K", 200},
      {"not an object", "[1]", "Bearer s3cret", "/a", 400},
      {"not JSON", "nope", "Bearer s3cret", "/a", 400},
      {"wrong token", kEvent, "Bearer nope", "/a", 401},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = w.Post(r.body, r.auth, r.path);
    // Without a response the result is empty and must not be dereferenced, so the test stops here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.want);
  }
  // The rows share one receiver: five posts leave two lines, from the two answered 200.
  EXPECT_EQ(w.Out(), std::string(kEvent) + "\n" + R"({"text":"hello"})" + "\n");
  EXPECT_EQ(w.standin().accepted(), 2u);
}

TEST(WebhookStandin, InjectedFailuresAreNotPrinted) {
  WebhookOptions o = webhookWithToken();
  o.common.failFirst = 1;
  Webhook w(o);
  std::vector<int> statuses;
  // With failFirst = 1, the post at i = 0 gets the 503 and the same event at i = 1 is accepted.
  for (int i = 0; i < 2; ++i) {
    auto res = w.Post(kEvent);
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 200}));
  EXPECT_EQ(w.Out(), std::string(kEvent) + "\n");
}

}  // namespace
}  // namespace velmora::tools
