/*
 * Tests the reply parsers on fixed text, then the client against a small server on a real Unix
 * socket. FakeBird answers from its own thread: it accepts one connection, greets, reads until a
 * newline, sends its canned reply and closes. Each test that creates one must therefore run one
 * command on it, because the destructor waits for that exchange to end. The commands it recorded
 * show the exact bytes the client sent.
 */
#include "bird_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bgp {
namespace {

TEST(ParseReply, Table) {
  struct Row {
    std::string name;
    std::string text;
    int code;  // of the last line; -1: an error
    size_t lines;
  };
  // In "continuations" the indented line inherits 1002 and counts as a line of its own, which
  // makes four lines with the header and the end; the reply's code is that of the last line, 0.
  // The "+" line is dropped, leaving one.
  const std::vector<Row> rows = {
      {"greeting", "0001 BIRD 2.0.12 ready.\n", 1, 1},
      {"configure", "0002-Reading configuration from /x/bird.conf\n0003 Reconfigured\n", 3, 2},
      {"check", "0002-Reading configuration from /x/c.conf\n0020 Configuration OK\n", 20, 2},
      {"config error",
       "0002-Reading configuration from /x/c.conf\n8002 /x/c.conf, line 3: syntax error\n", 8002,
       2},
      {"continuations",
       "2002-Name       Proto      Table      State  Since         Info\n"
       "1002-device1    Device     ---        up     17:35:02.170  \n"
       " rtbh4      Static     master4    up     17:35:02.170  \n"
       "0000 \n",
       0, 4},
      {"asynchronous line skipped", "+0018 something\n0003 Reconfigured\n", 3, 1},
      {"garbage", "hello\n", -1, 0},
      {"no last line", "0002-Reading configuration\n", -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ParseReply(row.text);
    if (row.code < 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Code(), row.code);
    EXPECT_EQ(r->Lines.size(), row.lines);
  }
}

// The rows cover a name wider than its column, an established session, one with an error after its
// state, and one whose since column is a date with no info behind it.
TEST(ParseProtocols, BgpStatesAndErrors) {
  auto r = ParseReply(
      "2002-Name       Proto      Table      State  Since         Info\n"
      "1002-velmora_flow4 Static     velmora_flow4 up     17:35:02.170  \n"
      " edge       BGP        ---        up     17:36:49.045  Established   \n"
      " core       BGP        ---        start  17:36:44.706  Active        Socket: Connection "
      "refused\n"
      " old        BGP        ---        down   2026-12-16    \n"
      "0000 \n");
  ASSERT_TRUE(r.has_value());
  std::vector<ProtocolState> ps = ParseProtocols(*r);
  // Four rows: the header has another code, and the indented lines count as 1002.
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].Name, "velmora_flow4");
  EXPECT_EQ(ps[0].Proto, "Static");
  // A static protocol that is up is still no BGP session.
  EXPECT_FALSE(ps[0].Established());
  EXPECT_EQ(ps[1].Name, "edge");
  EXPECT_EQ(ps[1].State, "up");
  EXPECT_EQ(ps[1].Info, "Established");
  EXPECT_TRUE(ps[1].Established());
  EXPECT_EQ(ps[2].State, "start");
  EXPECT_EQ(ps[2].Info, "Active");
  EXPECT_EQ(ps[2].Detail, "Socket: Connection refused");
  EXPECT_FALSE(ps[2].Established());
  EXPECT_EQ(ps[3].State, "down");
  // Only spaces follow the fifth word, and they trim to an empty info.
  EXPECT_EQ(ps[3].Info, "");
}

// A count of zero is a result, while a reply without a 1007 line is an error; callers can tell "no
// routes" from "no answer".
TEST(ParseRouteCount, Table) {
  auto count = [](const std::string& text) { return ParseRouteCount(ParseReply(text).value()); };
  EXPECT_EQ(count("1007-2 of 2 routes for 2 networks in table velmora_flow4\n0000 \n").value(), 2u);
  EXPECT_EQ(count("1007-0 of 0 routes for 0 networks in table master6\n0000 \n").value(), 0u);
  EXPECT_FALSE(count("0000 \n").has_value());
}

// A control socket that answers with a greeting and canned replies, and
// records the commands it was sent.
class FakeBird {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once; the backlog holds the connection until the thread accepts it.
  explicit FakeBird(std::string reply) : reply_(std::move(reply)) {
    char tmpl[] = "/tmp/velmora-bird-ctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/bird.ctl";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBird() {
    // Joined first, because serve still uses the listening descriptor. If no client ever connects,
    // accept does not return and this waits forever.
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Meant to be read once the client has the reply: serve stops appending before it writes the
  // reply.
  std::string command() const { return command_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    const std::string greeting = "0001 BIRD 2.0.12 ready.\n";
    (void)::write(c, greeting.data(), greeting.size());
    char buf[256];
    // A stream socket may deliver the command in pieces, so reading goes on to the newline or
    // until the client closes.
    while (command_.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      command_.append(buf, size_t(n));
    }
    // The reply in two writes, as a slow BIRD may send it.
    const size_t half = reply_.size() / 2;
    (void)::write(c, reply_.data(), half);
    (void)::write(c, reply_.data() + half, reply_.size() - half);
    ::close(c);
  }

  std::string reply_;
  std::string dir_, path_;
  int fd_ = -1;
  std::string command_;
  std::thread thread_;
};

// The reply has 63 bytes and is written as 31 and 32, so the cut falls inside the first line.
// Configure succeeds only if the client keeps reading until the 0003 line is complete.
TEST(BirdControl, ConfigureReadsTheWholeReply) {
  FakeBird fake("0002-Reading configuration from /x/bird.conf\n0003 Reconfigured\n");
  BirdControl control(fake.path());
  EXPECT_TRUE(control.Configure(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(fake.command(), "configure\n");
}

TEST(BirdControl, CheckGivesBirdsMessage) {
  FakeBird fake(
      "0002-Reading configuration from /x/c.conf\n8002 /x/c.conf, line 3: syntax error\n");
  BirdControl control(fake.path());
  Status st = control.Check("/x/c.conf", std::chrono::seconds(10));
  ASSERT_FALSE(st.has_value());
  // The message lacks the "bird control <path>" prefix because the exchange itself succeeded;
  // Check builds the error from the texts of both lines.
  EXPECT_EQ(st.error().Message(),
            "bird refused the configuration: Reading configuration from /x/c.conf; /x/c.conf, "
            "line 3: syntax error");
  EXPECT_EQ(fake.command(), "configure check \"/x/c.conf\"\n");
}

TEST(BirdControl, RouteCount) {
  FakeBird fake("1007-3 of 3 routes for 3 networks in table master4\n0000 \n");
  BirdControl control(fake.path());
  auto n = control.RouteCount("velmora_rtbh4", std::chrono::seconds(10));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 3u);
  // Confirms that the protocol's name lands in the command; the count comes from the 1007 line,
  // not from the final 0000.
  EXPECT_EQ(fake.command(), "show route protocol velmora_rtbh4 count\n");
}

// connect fails at once, so the one-second limit is not used up. The expected text pins the socket
// path, the step that failed and the lower-case wording of the system error.
TEST(BirdControl, NoSocket) {
  BirdControl control("/nonexistent/bird.ctl");
  auto r = control.Command("show status", std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "bird control /nonexistent/bird.ctl: connect: no such file or directory");
}

}  // namespace
}  // namespace velmora::bgp
