/*
 * Runs the metrics listener on a loopback port and talks to it with a real HTTP client, checking
 * routing, compression, refusal counts and the listen error. Port 0 lets the system pick a free
 * port, which the tests read back with Port().
 */
#include "metrics/server.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "metrics/metrics.h"

namespace velmora::metrics {
namespace {

using ::testing::StartsWith;

TEST(Server, AnswersEveryPathAndMethod) {
  auto m = New({.WindowKeys = [] { return 3.0; }});
  m->Hooks().OnFlow("edge-1", 1);
  auto srv = StartServer("127.0.0.1:0", *m, ServerOptions(*m));
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  httplib::Client cli("127.0.0.1", (*srv)->Port());
  // Rendered once and compared with every answer, which also shows that serving a request changes
  // no metric.
  const std::string want = *m->Exposition();
  for (const char* path : {"/", "/metrics", "/any/deeper/path", "/x?name[]=1"}) {
    SCOPED_TRACE(path);
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body, want);
  }
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/metrics";
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
  }
}

TEST(Server, CompressesWhenAsked) {
  auto m = New({});
  auto srv = StartServer("127.0.0.1:0", *m, ServerOptions(*m)).value();
  httplib::Client cli("127.0.0.1", srv->Port());
  // The client unpacks the body, so it can be compared with the plain exposition, while the header
  // still tells that it was sent compressed.
  cli.set_decompress(true);
  auto res = cli.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, *m->Exposition());
  auto plain = cli.Get("/metrics", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, *m->Exposition());
}

TEST(Server, RefusalsAreCounted) {
  auto m = New({});
  http::ServerOptions opts = ServerOptions(*m);
  opts.maxPerAddress = 1;
  auto srv = StartServer("127.0.0.1:0", *m, opts).value();
  // The first client holds the one connection 127.0.0.1 may have; the second
  // is refused and counted; the count shows in the exposition served to a
  // client from another address.
  httplib::Client holder("127.0.0.1", srv->Port());
  // Without keep-alive the connection would close after the answer and free the only slot before
  // the second client tries.
  holder.set_keep_alive(true);
  ASSERT_TRUE(holder.Get("/"));
  httplib::Client refused("127.0.0.1", srv->Port());
  // The client gets no response at all, so the refusal is visible only in the counter.
  EXPECT_FALSE(refused.Get("/"));
  EXPECT_EQ(m->HttpRefused.Value({"metrics", "address"}), 1);
  httplib::Client other("127.0.0.1", srv->Port());
  other.set_interface("127.0.0.2");  // the source address
  auto res = other.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_THAT(res->body,
              ::testing::HasSubstr(
                  "velmora_http_refused_total{reason=\"address\",server=\"metrics\"} 1\n"));
}

TEST(Server, ListenError) {
  auto m = New({});
  // The address has no port, so StartServer fails before it listens on anything.
  auto srv = StartServer("localhost", *m, ServerOptions(*m));
  ASSERT_FALSE(srv.has_value());
  EXPECT_EQ(srv.error().Message(), "listen localhost: missing port in address");
}

}  // namespace
}  // namespace velmora::metrics
