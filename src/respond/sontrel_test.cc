/*
 * Checks the announcement client against local test servers: the JSON it builds, the request it
 * sends, and the errors it gives for other statuses, a refused connection, a time-out and a stop.
 * The first test pins the JSON text literally, which lets a later one compare a sent body with
 * AnnouncementsJSON itself. Each client test makes its own server or port, so recorded requests do
 * not mix between tests.
 */
#include "respond/sontrel.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/http_test_server.h"

namespace velmora::respond {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The first entry fills its match and action; the second sets only a prefix. The expected JSON
// thus shows that unset match members are left out, while an empty action is still written as {}.
const std::vector<Announcement> kTwo = {
    {"42",
     "flowspec",
     {.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2},
     {.Discard = true}},
    {"43", "rtbh", {.DstPrefix = "203.0.113.7/32"}, {}},
};

TEST(AnnouncementsJSON, MembersInOrderEmptySetIsAnArray) {
  EXPECT_EQ(AnnouncementsJSON({}), R"({"announcements":[]})");
  EXPECT_EQ(
      AnnouncementsJSON(kTwo),
      R"({"announcements":[)"
      R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}},)"
      R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}}]})");
  // A large rate has to come out as plain digits, not in exponent form.
  const std::vector<Announcement> rate = {
      {"7", "flowspec", {.DstPrefix = "198.51.100.0/24"}, {.RateLimitBps = 1000000000}}};
  EXPECT_EQ(AnnouncementsJSON(rate),
            R"({"announcements":[{"id":"7","kind":"flowspec","match":{"dst_prefix":)"
            R"("198.51.100.0/24"},"action":{"rate_limit_bps":1000000000}}]})");
}

TEST(SontrelClient, PutsTheWholeSetWithTheToken) {
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = 200;
    res.set_content("{\"ignored\":true}", "application/json");
  });
  SontrelClient c(srv.url(), "s3cret");
  ASSERT_TRUE(c.PutAnnouncements({}, kTwo).has_value());
  // An empty set is still sent as a request, since that is how the service learns to drop
  // everything.
  ASSERT_TRUE(c.PutAnnouncements({}, {}).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v0/announcements");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, AnnouncementsJSON(kTwo));
  EXPECT_EQ(reqs[1].body, R"({"announcements":[]})");
}

TEST(SontrelClient, EveryStatusButOkIsAFailure) {
  // 604 bytes in all. The first 512 hold two blanks and 510 x's, so the trimmed quote has 510;
  // trimming before the cut would leave 512.
  const std::string longBody = "  " + std::string(600, 'x') + "  ";
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no content", 204, "", "sontrel PUT: 204 No Content: "},
      {"created", 201, "made\n", "sontrel PUT: 201 Created: made"},
      {"unauthorized", 401, "bad token\n", "sontrel PUT: 401 Unauthorized: bad token"},
      {"server error, long body cut to 512 bytes and trimmed", 500, longBody,
       "sontrel PUT: 500 Internal Server Error: " + std::string(510, 'x')},
      {"unavailable", 503, "\t busy \r\n", "sontrel PUT: 503 Service Unavailable: busy"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
      res.status = r.status;
      // The 204 row sends no body, so its expected message ends right after the colon and the
      // space.
      if (!r.body.empty()) res.set_content(r.body, "text/plain");
    });
    auto st = SontrelClient(srv.url(), "t").PutAnnouncements({}, kTwo);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), r.want);
  }
}

TEST(SontrelClient, TransportFailureAsItCame) {
  httptest::RefusingPort port;
  auto st = SontrelClient(port.url(), "s3cret").PutAnnouncements({}, {});
  ASSERT_FALSE(st.has_value());
  // The URL is matched with its quotes, which the transport error puts there; the client's own
  // "sontrel PUT" text is used for statuses only.
  EXPECT_THAT(st.error().Message(), HasSubstr("PUT \"" + port.url() + "/v0/announcements\": "));
  EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("s3cret")));
}

TEST(SontrelClient, TimeOutAndStopEndTheRequest) {
  httptest::Gate gate;
  httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
    gate.Wait();
    res.status = 200;
  });
  // Declared after srv, so it is destroyed first, while the server and the gate its handlers wait
  // on still exist.
  httptest::GateOpener opener{gate};

  auto t0 = std::chrono::steady_clock::now();
  auto st = SontrelClient(srv.url(), "t", 200ms).PutAnnouncements({}, {});
  ASSERT_FALSE(st.has_value());
  // The bound is far above the 200 ms asked for, to allow for slow machines, yet below the default
  // 10 s, so a time-out argument that was ignored would show.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  // This client keeps the default 10 s, so an end within 3 s can only come from the stop, and
  // kCanceled tells it apart from a time-out.
  st = SontrelClient(srv.url(), "t").PutAnnouncements(stop.get_token(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace velmora::respond
