// The admin API's console routes and files, on a real server on loopback.
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/http_test_server.h"  // ThreadSanitizer suppressions for cpp-httplib
#include "base/testing/scoped_tz.h"
#include "http/server.h"
#include "respond/admin.h"
#include "respond/console_files.h"
#include "respond/testing/fake_approvals.h"
#include "respond/testing/fake_console.h"

namespace velmora::respond {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

// A fixture that runs the admin router on a real server with a fake mitigation store and a fake
// console source, so that a test sees what a client would and can then ask the fakes what reached
// them.
struct Console {
  Console()
      : fake(testing::SampleRows()),
        server(http::Server::Start("127.0.0.1:0", NewAdmin("s3cret", fake, &console),
                                   AdminServerOptions())
                   .value()),
        client("127.0.0.1", server->Port()) {
    // Ten seconds for a read, so a handler that hangs makes the request fail instead of blocking
    // the test run.
    client.set_read_timeout(10, 0);
  }

  // An empty auth leaves the Authorization header out altogether, which is a different request
  // from one with an empty header value.
  httplib::Result Get(const std::string& path, const std::string& auth = "Bearer s3cret") {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    return client.Get(path, h);
  }
  // Fetches with the valid token and parses the reply. The checks are non-fatal because gtest's
  // ASSERT macros need a void function. With no response it returns a null value, and a malformed
  // body gives a discarded value rather than a parse exception.
  json GetJSON(const std::string& path) {
    auto res = Get(path);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return json::parse(res->body, nullptr, false);
  }

  // The order of these members matters. The server is started with references to both fakes, so
  // they are constructed before it and destroyed after it; the client comes last because it needs
  // the port the server was given.
  testing::FakeApprovals fake;
  testing::FakeConsole console;
  std::unique_ptr<http::Server> server;
  httplib::Client client;
};

const char* const kDataRoutes[] = {"/v0/attacks",   "/v0/attacks?state=ended",
                                   "/v0/attacks/3", "/v0/exporters",
                                   "/v0/status",    "/v0/traffic?target=asset:web"};

// Four bad credentials are tried on each path before the good one. "Bearer s3cret2" loses its
// prefix and differs from the token in length; "Basic s3cret" keeps its scheme, because just
// "Bearer " is stripped, and so is compared whole.
TEST(AdminConsole, DataRoutesRefuseRequestsWithoutTheToken) {
  Console c;
  for (const char* path : kDataRoutes) {
    for (const std::string auth : {"", "Bearer nope", "Bearer s3cret2", "Basic s3cret"}) {
      SCOPED_TRACE(std::string(path) + " with " + auth);
      auto res = c.Get(path, auth);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(res->body, "unauthorized\n");
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    }
    auto ok = c.Get(path);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << path;
  }
  // Only the authorised requests reached the source.
  EXPECT_EQ(c.console.calls.size(), 3u);
}

TEST(AdminConsole, FilesAreServedWithTheirSecurityHeaders) {
  Console c;
  struct Row {
    std::string path;
    std::string type;
    std::string contains;
  };
  // One marker per file shows that the right content is behind the path, not merely that something
  // was served with the right type.
  const Row rows[] = {
      {"/", "text/html; charset=utf-8", "type=\"password\""},
      {"/ui/index.html", "text/html; charset=utf-8", "<title>"},
      {"/ui/app.js", "text/javascript; charset=utf-8", "sessionStorage"},
      {"/ui/app.css", "text/css; charset=utf-8", "body"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = c.Get(r.path, "");  // no token needed: the files hold no data
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), r.type);
    EXPECT_THAT(res->body, HasSubstr(r.contains));
    // Compared whole rather than searched, so that any relaxation of the policy, such as another
    // source, fails here.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
}

// The page must work under its own policy and leak nothing to elsewhere: no
// inline script or style, no address of another origin, no markup built from
// text.
TEST(AdminConsole, FilesLoadNothingFromElsewhereAndInsertNoMarkup) {
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(ConsoleFiles().empty());
  for (const ConsoleFile& f : ConsoleFiles()) {
    SCOPED_TRACE(f.name);
    std::string body(f.body);
    // The SVG namespace is a name, never fetched.
    for (size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
      body.erase(at, 26);
    }
    EXPECT_EQ(body.find("http://"), std::string::npos);
    EXPECT_EQ(body.find("https://"), std::string::npos);
    EXPECT_EQ(body.find("//cdn"), std::string::npos);
    // These calls parse a string as markup or code, so text from the API, such as a target key,
    // could become elements of the page. The search is on plain text and would also hit a comment
    // that mentions one of them.
    EXPECT_EQ(body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(body.find("outerHTML"), std::string::npos);
    EXPECT_EQ(body.find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(body.find("document.write"), std::string::npos);
    EXPECT_EQ(body.find("eval("), std::string::npos);
    // Inline styles, scripts and handlers are blocked by a default-src of 'self', so a page using
    // them would break in the browser. A script tag with a src attribute does not match "<script>"
    // and stays allowed.
    EXPECT_EQ(body.find("style=\""), std::string::npos);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    EXPECT_EQ(body.find(" onclick="), std::string::npos);
  }
}

TEST(AdminConsole, UnknownPathsStill404AndTheMitigationRoutesAnswerAsBefore) {
  Console c;
  // Near misses of real routes: a segment too many, a shortened name, a file outside /ui/. They
  // are sent without a token, so a 404 rather than a 401 also shows that routing comes before
  // authentication.
  for (const char* path : {"/ui/", "/ui/nope.js", "/ui/../admin.cc", "/index.html",
                           "/v0/attacks/3/waves", "/v0/attack", "/metrics", "/v0/"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "");
  }
  auto post = c.client.Post("/v0/attacks", "", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");

  // The same list, byte for byte, with and without the console.
  testing::FakeApprovals plainFake(testing::SampleRows());
  // Both servers run in this process and so share its time zone, which is why the bodies can be
  // compared without pinning one.
  auto plain =
      http::Server::Start("127.0.0.1:0", NewAdmin("s3cret", plainFake), AdminServerOptions())
          .value();
  httplib::Client pc("127.0.0.1", plain->Port());
  auto want = pc.Get("/v0/mitigations", {{"Authorization", "Bearer s3cret"}});
  auto got = c.Get("/v0/mitigations");
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->body, want->body);
  EXPECT_EQ(got->status, want->status);
  // Even a valid token gets 404 here: without a console source the route does not exist.
  auto gone = pc.Get("/v0/attacks", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST(AdminConsole, AttacksListWithTheirMitigationsAndFilterByState) {
  testtz::ScopedTZ tz("UTC0");
  Console c;
  json all = c.GetJSON("/v0/attacks");
  ASSERT_EQ(all["attacks"].size(), 2u);
  const json& a = all["attacks"][0];
  EXPECT_EQ(a["id"], 3);
  EXPECT_EQ(a["target_key"], "asset:web");
  EXPECT_EQ(a["class"], "syn-flood");
  EXPECT_EQ(a["state"], "ongoing");
  EXPECT_EQ(a["started_at"], "2024-06-01T12:09:50Z");
  EXPECT_EQ(a["peak_bps"], 2.5e6);
  EXPECT_EQ(a["peak_pps"], 4000);
  // The const operator[] of the JSON type requires the key to exist, so a missing member has to be
  // tested with contains.
  EXPECT_FALSE(a.contains("ended_at"));
  // This attack has no end, so its duration grows with the clock. 1e7 seconds is about 116 days, a
  // loose lower bound for a start in June 2024.
  EXPECT_GT(a["duration_s"].get<double>(), 1e7);  // up to now
  ASSERT_EQ(a["mitigations"].size(), 3u);
  EXPECT_EQ(a["mitigations"][0]["state"], "withdrawn");
  EXPECT_EQ(a["mitigations"][2]["rung"], "rtbh");
  const json& ended = all["attacks"][1];
  EXPECT_EQ(ended["ended_at"], "2024-06-01T12:08:20Z");
  EXPECT_EQ(ended["duration_s"], 100);
  EXPECT_THAT(ended["mitigations"], IsEmpty());

  json only = c.GetJSON("/v0/attacks?state=ended");
  ASSERT_EQ(only["attacks"].size(), 1u);
  EXPECT_EQ(only["attacks"][0]["id"], 2);

  // The second value decodes to ended'-- and must be refused as a whole, not accepted for its
  // valid beginning.
  for (const char* bad : {"/v0/attacks?state=bogus", "/v0/attacks?state=ended%27--"}) {
    auto res = c.Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "bad state\n");
  }
  // Four requests were made but two are recorded: the bad states were refused before the source
  // was asked. The first entry ends in a space because its filter is empty.
  EXPECT_THAT(c.console.calls, ElementsAre("attacks ", "attacks ended"));
}

TEST(AdminConsole, AttackDetailHasEvidenceTransitionsInOrderAndMitigations) {
  testtz::ScopedTZ tz("UTC0");
  Console c;
  json d = c.GetJSON("/v0/attacks/3");
  EXPECT_EQ(d["attack"]["id"], 3);
  EXPECT_EQ(d["evidence"]["start_threshold_bps"], 1e6);
  EXPECT_EQ(d["evidence"]["peak_srcs"], 250);
  EXPECT_EQ(d["evidence"]["waves"], 2);
  // Joining time and state into one string lets a single assertion check the values, their pairing
  // and their order.
  std::vector<std::string> steps;
  for (const json& t : d["transitions"]) {
    steps.push_back(t["at"].get<std::string>() + " " + t["state"].get<std::string>());
  }
  EXPECT_THAT(steps, ElementsAre("2024-06-01T12:09:50Z detected", "2024-06-01T12:10:10Z dormant",
                                 "2024-06-01T12:10:30Z ongoing"));
  ASSERT_EQ(d["mitigations"].size(), 3u);
  EXPECT_EQ(d["mitigations"][1]["match"]["proto"], 6);

  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  // An id that parses but is unknown gives 404; text that is not wholly a decimal integer gives
  // 400, as does the twenty-digit number, which exceeds a signed 64-bit integer.
  const Row rows[] = {
      {"/v0/attacks/99", 404, "attack 99: no rows in result set\n"},
      {"/v0/attacks/x", 400, "bad attack id\n"},
      {"/v0/attacks/3.0", 400, "bad attack id\n"},
      {"/v0/attacks/99999999999999999999", 400, "bad attack id\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = c.Get(r.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->body, r.body);
  }
}

TEST(AdminConsole, ExportersStatusAndTraffic) {
  testtz::ScopedTZ tz("UTC0");
  Console c;
  json e = c.GetJSON("/v0/exporters");
  ASSERT_EQ(e["exporters"].size(), 2u);
  EXPECT_EQ(e["exporters"][0]["name"], "edge-1");
  EXPECT_EQ(e["exporters"][0]["last_seen"], "2024-06-01T12:10:50Z");
  EXPECT_EQ(e["exporters"][0]["records_per_s"], 20.5);
  EXPECT_EQ(e["exporters"][0]["sampling_rate"], 100);
  EXPECT_EQ(e["exporters"][0]["errors"], json({{"malformed", 2}, {"unknown-template", 7}}));
  EXPECT_EQ(e["exporters"][0]["lost"], json({{"records", 40}, {"datagrams", 3}}));
  EXPECT_EQ(e["exporters"][0]["restarts"], 1);
  EXPECT_EQ(e["exporters"][0]["silent"], false);
  EXPECT_TRUE(e["exporters"][1]["last_seen"].is_null());
  EXPECT_EQ(e["exporters"][1]["errors"], json::object());
  EXPECT_EQ(e["exporters"][1]["lost"], json({{"records", 0}, {"datagrams", 0}}));
  EXPECT_EQ(e["exporters"][1]["silent"], true);

  json s = c.GetJSON("/v0/status");
  // Comparing parsed objects fails on an extra or missing member but ignores member order and
  // spacing.
  EXPECT_EQ(s, json::parse(R"({"intake_per_s":20.5,"records":1234,
      "losses":{"socket_drops":1,"unlisted":2,"decode_errors":9},
      "ticks_skipped":3,"open_attacks":1,"reload":"not available"})"));

  json t = c.GetJSON("/v0/traffic?target=asset:web");
  EXPECT_EQ(t["target"], "asset:web");
  EXPECT_EQ(t["step_s"], 10);
  // 360 points of 10 seconds cover one hour.
  ASSERT_EQ(t["pkts"].size(), 360u);
  ASSERT_EQ(t["bytes"].size(), 360u);
  EXPECT_EQ(t["pkts"].back(), 120);
  EXPECT_EQ(t["bytes"].back(), 96000);
  EXPECT_TRUE(t["start"].is_string());

  // A target without traffic is still a 200, which GetJSON checks, with a null start and empty
  // series.
  json none = c.GetJSON("/v0/traffic?target=203.0.113.1");
  EXPECT_TRUE(none["start"].is_null());
  EXPECT_THAT(none["pkts"], IsEmpty());
  for (const char* bad : {"/v0/traffic", "/v0/traffic?target="}) {
    auto res = c.Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "target required\n");
  }
}

}  // namespace
}  // namespace velmora::respond
