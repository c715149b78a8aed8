/*
 * Runs real servers on loopback ports and checks what clients see: routing, size limits,
 * deadlines, connection caps, shutdown and listen errors. Well-formed requests mostly go through
 * httplib. Partial, oversized or slow ones go through raw sockets, where readUntilClosed reports
 * both the bytes received and whether the server closed. Most servers share echoRouter, whose body
 * spells out the parsed request, so one string comparison covers method, path, parameter, header,
 * query, remote address and body.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/log.h"
#include "http/testing/raw_conn.h"

namespace velmora::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::dial;
using testing::readResult;
using testing::readUntilClosed;
using testing::sendAll;

// Waits until the server holds n connections; false after 5 s.
bool waitOpen(const Server& s, int n) {
  // The server counts connections on its own threads, so a client's finished connect does not mean
  // the count has moved yet; hence polling rather than a single read.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (s.OpenConnections() != n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A router whose one handler echoes what it was given.
Router echoRouter() {
  Router r;
  auto echo = [](const ServerRequest& req) {
    ServerResponse res;
    res.contentType = "text/plain";
    // An absent header or query value shows as "-", which keeps it apart from an empty one. The
    // body comes last, so the reply to a request without one ends in "body=", which the deadline
    // test uses to find the end of a reply.
    res.body = req.method + " " + req.path + " param=" + req.param +
               " auth=" + std::string(req.Header("Authorization").value_or("-")) +
               " state=" + std::string(req.Query("state").value_or("-")) + " remote=" + req.remote +
               " body=" + req.body;
    res.headers.emplace_back("X-Echo", "1");
    return res;
  };
  EXPECT_TRUE(r.Handle("GET", "/v0/items", echo).has_value());
  EXPECT_TRUE(r.Handle("POST", "/v0/items/{id}/approve", echo).has_value());
  return r;
}

TEST(Server, ServesRoutes) {
  // Port 0 lets the kernel pick a free port, which Port() then reports.
  auto srv = Server::Start("127.0.0.1:0", echoRouter()).value();
  httplib::Client cli("127.0.0.1", srv->Port());

  // The escaped %20 must reach the handler as a space.
  auto get = cli.Get("/v0/items?state=proposed%20x", {{"Authorization", "Bearer s3"}});
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body,
            "GET /v0/items param= auth=Bearer s3 state=proposed x remote=127.0.0.1 body=");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(get->get_header_value("X-Echo"), "1");

  auto post = cli.Post("/v0/items/17/approve", R"({"note":"ok"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body,
            "POST /v0/items/17/approve param=17 auth=- state=- remote=127.0.0.1 "
            "body={\"note\":\"ok\"}");

  // A known path with the wrong method gives 405 and names the allowed method, while an unknown
  // path gives 404.
  auto wrongMethod = cli.Delete("/v0/items");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->get_header_value("Allow"), "GET");
  auto missing = cli.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not found\n");
}

TEST(Server, ServesOnSeveralThreads) {
  ServerOptions opts;
  opts.threads = 3;
  auto srv = Server::Start("127.0.0.1:0", echoRouter(), opts).value();
  std::vector<std::thread> clients;
  std::atomic<int> ok = 0;
  for (int c = 0; c < 6; ++c) {
    // The index is captured by value because the loop changes it; the rest is by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", srv->Port());
      // Even-numbered clients send their 20 requests over a kept-alive connection, odd ones
      // without keep-alive, so both patterns run side by side.
      cli.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < 20; ++i) {
        auto res = cli.Get("/v0/items");
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 6 clients times 20 requests.
  EXPECT_EQ(ok.load(), 120);
  srv->Stop();
  // Stop has waited for the server's threads, so the count is final and needs no polling.
  EXPECT_EQ(srv->OpenConnections(), 0);
}

TEST(Server, HeadAndBodyLimits) {
  ServerOptions opts;
  opts.maxBody = 100;
  auto srv = Server::Start("127.0.0.1:0", echoRouter(), opts).value();
  // Ends without the blank line, so each row can add its own headers.
  const std::string head = "POST /v0/items/1/approve HTTP/1.1\r\nHost: x\r\n";
  struct Row {
    std::string name;
    std::string request;    // sent whole
    std::string wantStart;  // of the reply; "" when the connection is closed without one
  };
  // The first two rows sit on either side of the limit, 100 and 101. The first asks for
  // Connection: close, as otherwise the connection would stay open for another request. Chunk
  // sizes are hexadecimal: 50 is 80 bytes, so the first chunk fits and the second brings the body
  // to 160, with no declared length to refuse beforehand.
  const Row rows[] = {
      {"at the limit",
       head + "Connection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       "HTTP/1.1 200 "},
      {"declared above the limit, refused before the body", head + "Content-Length: 101\r\n\r\n",
       "HTTP/1.1 413 "},
      {"declared length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a head larger than a connection's memory",
       "GET /v0/items HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"chunked, growing past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" + "50\r\n" + std::string(80, 'c') + "\r\n" +
           "50\r\n" + std::string(80, 'c') + "\r\n",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int fd = dial(srv->Port());
    sendAll(fd, r.request);
    // The 413 comes at once, without the client sending the body; the
    // connection then closes (the unread body cannot be skipped).
    const readResult got = readUntilClosed(fd, std::chrono::seconds(5));
    EXPECT_TRUE(got.closed);
    // StartsWith("") would match any reply, so the case without one needs an exact check.
    if (r.wantStart.empty()) {
      EXPECT_EQ(got.data, "");
    } else {
      EXPECT_THAT(got.data, StartsWith(r.wantStart));
    }
    close(fd);
  }
}

TEST(Server, DeadlinesCutSlowAndIdleClients) {
  ServerOptions opts;
  // The two deadlines differ so that a body cut by the header deadline would fail the test. Both
  // are well below the default ioTimeout of 10 s, which therefore cannot be what closes these
  // connections.
  opts.headerTimeout = milliseconds(1000);
  opts.bodyTimeout = milliseconds(2000);
  auto srv = Server::Start("127.0.0.1:0", echoRouter(), opts).value();

  // Each row starts on a fresh connection: `start` runs first and gives the
  // time the deadline counts from, `background` then runs beside the reader,
  // which measures when the server closes the connection.
  struct Row {
    std::string name;
    std::function<Clock::time_point(int fd)> start;
    std::function<void(int fd)> background;
    milliseconds want;
  };
  const auto trickle = [](int fd, std::string_view text) {
    for (char c : text) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test. Returning on that error lets the join below finish soon after the
      // server closes.
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
  };
  const auto now = [](int) { return Clock::now(); };
  const auto nothing = [](int) {};
  // Both trickles would far outlast their deadlines if left alone: the head is 141 bytes, about 14
  // s, and the body 60 bytes, about 6 s. A deadline that restarted on each byte would be caught
  // here.
  const Row rows[] = {
      {"half a request line, then silence",
       [](int fd) {
         const auto t = Clock::now();
         sendAll(fd, "GET /v0/it");
         return t;
       },
       nothing, milliseconds(1000)},
      {"a header byte every 100 ms", now,
       [&](int fd) {
         trickle(fd, "GET /v0/items HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'z'));
       },
       milliseconds(1000)},
      {"idle after a reply on a kept-alive connection",
       [](int fd) {
         sendAll(fd, "GET /v0/items HTTP/1.1\r\nHost: x\r\n\r\n");
         std::string reply;
         char buf[1024];
         // Reads the whole reply, so that the later check for no further data holds and the clock
         // starts at the reply's end.
         while (!reply.ends_with("body=")) {
           const ssize_t n = recv(fd, buf, sizeof buf, 0);
           if (n <= 0) break;
           reply.append(buf, static_cast<size_t>(n));
         }
         EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 "));
         return Clock::now();
       },
       nothing, milliseconds(1000)},
      {"a body byte every 100 ms",
       [](int fd) {
         sendAll(fd, "POST /v0/items/1/approve HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n");
         return Clock::now();
       },
       [&](int fd) { trickle(fd, std::string(60, 'b')); }, milliseconds(2000)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int fd = dial(srv->Port());
    const Clock::time_point from = r.start(fd);
    // Starts only after r.start has returned, so the two never write to the socket at once.
    std::thread client([&] { r.background(fd); });
    const readResult got = readUntilClosed(fd, std::chrono::seconds(10));
    // Taken before the join, which may wait out one more pause of the trickle.
    const auto after = std::chrono::duration_cast<milliseconds>(Clock::now() - from);
    client.join();
    EXPECT_TRUE(got.closed);
    // A missed deadline closes the connection without any reply.
    EXPECT_EQ(got.data, "");
    // The server may start its clock slightly before the client does, hence the 50 ms of slack; a
    // 1000 ms deadline passes from 950 up to 2000 ms.
    EXPECT_GE(after, r.want - milliseconds(50));
    EXPECT_LT(after, r.want + milliseconds(1000));
    close(fd);
  }
  EXPECT_TRUE(waitOpen(*srv, 0));
}

TEST(Server, CapsRefuseAtOnceCountAndLogOncePerMinute) {
  // Guards both vectors, which server threads fill through the sink and onRefused.
  std::mutex mu;
  std::vector<std::string> reasons, lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ServerOptions opts;
  opts.name = "admin";
  opts.maxConnections = 4;
  opts.maxPerAddress = 2;
  opts.onRefused = [&](std::string_view reason) {
    std::lock_guard lock(mu);
    reasons.emplace_back(reason);
  };
  auto srv = Server::Start("127.0.0.1:0", echoRouter(), opts).value();
  const int port = srv->Port();

  // A refused connection is closed at once; an accepted one stays open.
  const auto refusedAtOnce = [](int fd) { return readUntilClosed(fd, milliseconds(2000)).closed; };
  std::vector<int> held = {dial(port, "127.0.0.1"), dial(port, "127.0.0.1")};
  ASSERT_TRUE(waitOpen(*srv, 2));
  // Only 2 of 4 connections are open, so it is the address cap that refuses this one.
  const int third = dial(port, "127.0.0.1");
  EXPECT_TRUE(refusedAtOnce(third));
  held.push_back(dial(port, "127.0.0.2"));
  held.push_back(dial(port, "127.0.0.2"));
  ASSERT_TRUE(waitOpen(*srv, 4));
  // The first from its address, so only the total cap of 4 can refuse it.
  const int fifth = dial(port, "127.0.0.3");
  EXPECT_TRUE(refusedAtOnce(fifth));

  // Room again once one closes.
  close(held[0]);
  // Until the server notices the close it still counts 4 and would refuse the next dial.
  ASSERT_TRUE(waitOpen(*srv, 3));
  const int again = dial(port, "127.0.0.1");
  ASSERT_TRUE(waitOpen(*srv, 4));
  sendAll(again, "GET /v0/items HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection is kept alive, so this reads for the full 500 ms and only the data is checked.
  EXPECT_THAT(readUntilClosed(again, milliseconds(500)).data, StartsWith("HTTP/1.1 200 "));

  srv->Stop();
  // The sink refers to locals of this test, so it is removed before they go.
  log::SetSink(nullptr);
  // held[0] is left out because it is already closed, and its number may since have been reused.
  for (int fd : {held[1], held[2], held[3], third, fifth, again}) close(fd);
  std::lock_guard lock(mu);
  EXPECT_THAT(reasons, ::testing::ElementsAre("address", "connections"));
  // Both refusals fall within one minute: the first is logged at once with refused=1, the second
  // adds no line.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr(" WARN http connections refused server=admin reason=address "
                                  "client=127.0.0.1 refused=1 max_connections=4 "
                                  "max_per_address=2\n"));
}

TEST(Server, StopClosesOpenConnectionsPromptly) {
  ServerOptions opts;
  // Long enough that only Stop, not a deadline, can close these connections.
  opts.headerTimeout = std::chrono::minutes(1);
  auto srv = Server::Start("127.0.0.1:0", echoRouter(), opts).value();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    // Alternating addresses gives 50 connections each, under the default cap of 64 per address.
    fds.push_back(dial(srv->Port(), i % 2 ? "127.0.0.1" : "127.0.0.2"));
    // Every third connection is left in the middle of a request line, so Stop meets both silent
    // and half-read clients.
    if (i % 3 == 0) sendAll(fds.back(), "GET /v0/it");
  }
  ASSERT_TRUE(waitOpen(*srv, 100));
  const auto start = Clock::now();
  srv->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (int fd : fds) {
    EXPECT_TRUE(readUntilClosed(fd, milliseconds(500)).closed);
    close(fd);
  }
  srv->Stop();  // idempotent
}

TEST(Server, RefusesAddresses) {
  struct Row {
    std::string name;
    std::string addr;
    std::string want;
  };
  // Port 65536 is one past the largest 16-bit port. The last address parses but belongs to a block
  // reserved for documentation, so it is the bind that fails.
  const Row rows[] = {
      {"no port", "127.0.0.1", "listen 127.0.0.1: missing port in address"},
      {"empty port", "127.0.0.1:", "listen 127.0.0.1:: invalid port \"\""},
      {"named port", "127.0.0.1:http", "listen 127.0.0.1:http: invalid port \"http\""},
      {"signed port", "127.0.0.1:+80", "listen 127.0.0.1:+80: invalid port \"+80\""},
      {"port too large", ":65536", "listen :65536: invalid port \"65536\""},
      {"bare IPv6", "::1:9100", "listen ::1:9100: too many colons in address"},
      {"open bracket", "[::1:9100", "listen [::1:9100: missing ']' in address"},
      {"address not here", "192.0.2.1:0", "listen 192.0.2.1:0: cannot assign requested address"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = Server::Start(r.addr, Router{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), r.want);
  }
}

TEST(Server, BusyPortIsAnError) {
  // Must stay alive through the second Start, since it holds the port.
  auto srv = Server::Start("127.0.0.1:0", Router{}).value();
  const std::string addr = "127.0.0.1:" + std::to_string(srv->Port());
  auto s = Server::Start(addr, Router{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "listen " + addr + ": address already in use");
}

TEST(Server, ListensOnTheGivenHost) {
  struct Row {
    std::string name;
    std::string addr;
    std::vector<std::string> clientHosts;
    bool optional;  // the machine may lack it
  };
  const Row rows[] = {
      {"empty host: every address", ":0", {"127.0.0.1"}, false},
      {"empty host: IPv6 too", ":0", {"::1"}, true},
      {"IPv4 loopback", "127.0.0.1:0", {"127.0.0.1"}, false},
      {"IPv6 loopback", "[::1]:0", {"::1"}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = Server::Start(r.addr, echoRouter());
    // Without IPv6 the bracketed address may fail to bind here, while the empty host may still
    // start and fail only at the client's request below.
    if (!s.has_value() && r.optional) continue;
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    for (const auto& host : r.clientHosts) {
      httplib::Client cli(host, (*s)->Port());
      auto res = cli.Get("/v0/items");
      if (!res && r.optional) continue;
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      // An IPv4 client must appear in plain dotted form even on a listener for every address. The
      // trailing space makes the match cover the whole address.
      EXPECT_THAT(res->body, HasSubstr("remote=" + host + " "));
    }
  }
}

}  // namespace
}  // namespace velmora::http
