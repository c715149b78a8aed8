/*
 * Exercises the router without a server: requests are built by hand, passed to Route, and the
 * replies compared. Handlers made by named answer with their own name and the parameter they saw,
 * so one body text shows both which route ran and what it captured. Refused patterns are checked
 * by their full error text, and the last test covers header and query lookup on the request
 * itself.
 */
#include "http/router.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::http {
namespace {

ServerRequest req(std::string method, std::string path) {
  ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// A handler that answers with its name and the parameter it saw.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call inside the router. The
  // space stays when there is no parameter, hence bodies such as "list " before the line break.
  return [name](const ServerRequest& req) {
    return ServerResponse::Text(200, name + " " + req.param);
  };
}

TEST(Router, Routes) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/v0/mitigations", named("list")).has_value());
  ASSERT_TRUE(r.Handle("POST", "/v0/mitigations/{id}/approve", named("approve")).has_value());
  ASSERT_TRUE(r.Handle("POST", "/v0/mitigations/{id}/reject", named("reject")).has_value());
  ASSERT_TRUE(r.Handle("GET", "/", named("root")).has_value());

  struct Row {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;
  };
  // The 404 rows each miss in their own way: "/v0/mitigations/" has three segments, which no route
  // has, "//approve" has an empty parameter, "1/2" is one segment too many, and the capital M
  // fails the exact comparison.
  const Row rows[] = {
      {"GET", "/v0/mitigations", 200, "list \n", ""},
      {"POST", "/v0/mitigations/42/approve", 200, "approve 42\n", ""},
      {"POST", "/v0/mitigations/abc/reject", 200, "reject abc\n", ""},
      {"GET", "/", 200, "root \n", ""},
      {"POST", "/v0/mitigations", 405, "method not allowed\n", "GET"},
      {"GET", "/v0/mitigations/42/approve", 405, "method not allowed\n", "POST"},
      {"HEAD", "/", 405, "method not allowed\n", "GET"},
      {"GET", "/v0/mitigations/", 404, "not found\n", ""},
      {"POST", "/v0/mitigations//approve", 404, "not found\n", ""},
      {"POST", "/v0/mitigations/1/2/approve", 404, "not found\n", ""},
      {"GET", "/v0/Mitigations", 404, "not found\n", ""},
      {"GET", "/other", 404, "not found\n", ""},
      {"GET", "", 404, "not found\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    // Route writes the parameter into the request, so it needs a variable it can change.
    ServerRequest q = req(row.method, row.path);
    ServerResponse res = r.Route(q);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.body);
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
    // Stays empty without an Allow header, so the rows with an empty allow also check that none
    // was sent.
    std::string allow;
    for (const auto& [k, v] : res.headers) {
      if (k == "Allow") allow = v;
    }
    EXPECT_EQ(allow, row.allow);
  }
}

TEST(Router, CatchAllTakesWhatNoRouteMatches) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/health", named("health")).has_value());
  r.Any(named("any"));
  // POST on "/health" would be a 405 without the catch-all; here it goes to that handler instead.
  for (const auto& [method, path, want] : {std::tuple{"GET", "/health", "health \n"},
                                           {"POST", "/health", "any \n"},
                                           {"GET", "/metrics", "any \n"},
                                           {"DELETE", "/a/b/c", "any \n"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    ServerRequest q = req(method, path);
    EXPECT_EQ(r.Route(q).body, want);
  }
}

TEST(Router, RefusesBadPatterns) {
  struct Row {
    std::string pattern, want;
  };
  // "{i{d}" has the right outer braces and fails on the inner one, while "{id}/{op}" is well
  // formed and fails on the count.
  const Row rows[] = {
      {"v0/x", "route GET v0/x: pattern must begin with \"/\""},
      {"", "route GET : pattern must begin with \"/\""},
      {"/a/{id}/{op}", "route GET /a/{id}/{op}: more than one parameter"},
      {"/a/{}", "route GET /a/{}: malformed parameter segment \"{}\""},
      {"/a/x{id}", "route GET /a/x{id}: malformed parameter segment \"x{id}\""},
      {"/a/{i{d}", "route GET /a/{i{d}: malformed parameter segment \"{i{d}\""},
      {"/dup", "route GET /dup: added twice"},
  };
  Router r;
  // Must be added before the loop, as the last row is refused only because this route exists.
  ASSERT_TRUE(r.Handle("GET", "/dup", named("d")).has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto st = r.Handle("GET", row.pattern, named("x"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), row.want);
  }
}

TEST(Router, HandlerExceptionIs500) {
  Router r;
  // The return type is spelled out because a body that only throws would be deduced as void and
  // not fit Handler.
  r.Any([](const ServerRequest&) -> ServerResponse { throw std::runtime_error("boom"); });
  ServerRequest q = req("GET", "/");
  ServerResponse res = r.Route(q);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal error: boom\n");
}

TEST(ServerRequest, HeadersAndQuery) {
  ServerRequest q;
  // Two spellings of one name: the lookup of "X-a" fits both and must give the earlier value.
  q.headers = {{"authorization", "Bearer t"}, {"X-A", "1"}, {"x-a", "2"}};
  q.query = {{"state", "proposed"}, {"state", "active"}, {"flag", ""}};
  EXPECT_EQ(q.Header("Authorization"), "Bearer t");
  EXPECT_EQ(q.Header("X-a"), "1");
  EXPECT_EQ(q.Header("Missing"), std::nullopt);
  EXPECT_EQ(q.Query("state"), "proposed");
  // A present but empty argument gives an empty text, not nullopt.
  EXPECT_EQ(q.Query("flag"), "");
  // Query names, unlike header names, are compared with case.
  EXPECT_EQ(q.Query("State"), std::nullopt);
}

}  // namespace
}  // namespace velmora::http
