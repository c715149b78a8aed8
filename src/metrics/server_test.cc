#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace velmora::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server serving m on a free loopback port, on its own thread.
class running {
 public:
  explicit running(const Metrics& m, Duration headerTimeout = kHeaderTimeout) {
    auto s = Server::Listen("127.0.0.1:0", m.Handler(), headerTimeout);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~running() {
    server_->Shutdown();
    thread_.join();
    EXPECT_TRUE(served_.has_value()) << served_.error().Message();
  }
  int Port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status served_;
};

TEST(Server, AnswersEveryPathAndMethod) {
  auto m = New({[] { return 3.0; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  m->Hooks().OnFlow("edge-1");
  running srv(*m);
  httplib::Client cli("127.0.0.1", srv.Port());
  const std::string want = *m->Exposition();
  for (const char* path : {"/", "/metrics", "/any/deeper/path", "/x?name[]=1"}) {
    SCOPED_TRACE(path);
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body, want);
  }
  auto post = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, want);
}

TEST(Server, CompressesWhenAsked) {
  auto m = New({});
  running srv(*m);
  httplib::Client cli("127.0.0.1", srv.Port());
  cli.set_decompress(true);
  auto res = cli.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, *m->Exposition());
}

TEST(Server, RefusesAddresses) {
  struct Row {
    std::string name;
    std::string addr;
    std::string want;
  };
  const Row rows[] = {
      {"no port", "127.0.0.1", "listen 127.0.0.1: missing port in address"},
      {"empty port", "127.0.0.1:", "listen 127.0.0.1:: invalid port \"\""},
      {"named port", "127.0.0.1:http", "listen 127.0.0.1:http: invalid port \"http\""},
      {"port too large", ":65536", "listen :65536: invalid port \"65536\""},
      {"bare IPv6", "::1:9100", "listen ::1:9100: too many colons in address"},
      {"open bracket", "[::1:9100", "listen [::1:9100: missing ']' in address"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = Server::Listen(r.addr, [](const auto&, auto&) {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), r.want);
  }
}

TEST(Server, BusyPortIsAnError) {
  auto m = New({});
  running srv(*m);
  const std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
  auto s = Server::Listen(addr, m->Handler());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "listen " + addr + ": address already in use");
}

TEST(Server, ListensOnTheGivenHost) {
  struct Row {
    std::string name;
    std::string addr;
    std::string clientHost;
    bool optional;  // the machine may lack it
  };
  const Row rows[] = {
      {"empty host: every address", ":0", "127.0.0.1", false},
      {"IPv4 loopback", "127.0.0.1:0", "127.0.0.1", false},
      {"IPv6 loopback", "[::1]:0", "::1", true},
  };
  auto m = New({});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = Server::Listen(r.addr, m->Handler());
    if (!s.has_value() && r.optional) continue;
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Server& server = **s;
    std::thread t([&] { EXPECT_TRUE(server.Serve().has_value()); });
    httplib::Client cli(r.clientHost, server.Port());
    auto res = cli.Get("/");
    server.Shutdown();
    t.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST(Server, ShutdownBeforeServe) {
  auto s = Server::Listen("127.0.0.1:0", [](const auto&, auto&) {});
  ASSERT_TRUE(s.has_value());
  (*s)->Shutdown();
  EXPECT_TRUE((*s)->Serve().has_value());
}

TEST(Server, SlowHeadersAreCutOff) {
  auto m = New({});
  running srv(*m, std::chrono::milliseconds(200));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // Once the header timeout has passed the server gives up on the request and
  // answers with an error; the poll bound is only a guard against a hang.
  pollfd p{fd, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GE(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), StartsWith("HTTP/1.1 400 "));
  close(fd);
}

TEST(ListenAndServe, ReturnsAfterStop) {
  auto m = New({});
  std::stop_source stop;
  Status result = Failf("not returned");
  std::thread t([&] { result = ListenAndServe("127.0.0.1:0", m->Handler(), stop.get_token()); });
  stop.request_stop();
  t.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
}

TEST(ListenAndServe, ListenError) {
  std::stop_source stop;
  auto result = ListenAndServe("localhost", [](const auto&, auto&) {}, stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Message(), StartsWith("listen localhost: "));
}

}  // namespace
}  // namespace velmora::metrics
