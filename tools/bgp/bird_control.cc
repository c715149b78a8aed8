/*
 * Runs commands on BIRD's Unix control socket and turns the answers into values or errors. Command
 * connects, waits for the greeting, sends one line and gathers bytes until a final line has
 * arrived; ParseReply then splits them into coded lines. The public calls on top of it judge the
 * final code and, for tables, pick the rows by their code. The greeting has to be read and dropped
 * before the command's reply, since it is a complete reply by itself. Nothing is kept between
 * calls but the socket path.
 */
#include "bird_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace velmora::bgp {

namespace {

using Clock = std::chrono::steady_clock;

// The most a reply may hold; the bridge reads counts and protocol lists.
constexpr size_t kMaxReply = 4 << 20;

// Five characters are the minimum because the separator at index 4 is read too; "0000 " with no
// text is a valid line.
bool hasCode(std::string_view line) {
  if (line.size() < 5) return false;
  for (int i = 0; i < 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line[4] == ' ' || line[4] == '-';
}

// True when text holds a whole reply: a complete line "CODE text".
bool complete(std::string_view text) {
  // Only lines ended by a newline count: "0003 Reconf" keeps the reader waiting, and so does
  // "0002-Reading\n", whose dash announces more.
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return false;
    std::string_view line = text.substr(start, nl - start);
    if (hasCode(line) && line[4] == ' ') return true;
    start = nl + 1;
  }
}

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  // May be -1 after a failed socket call; then nothing is closed.
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads into buf until it holds a whole reply (or fails at the deadline).
Status readReply(int fd, Clock::time_point deadline, std::string& buf) {
  char chunk[8192];
  while (!complete(buf)) {
    // Computed anew on each pass, so signals or a reply arriving in small pieces cannot stretch
    // the deadline. The check for zero or less also keeps a negative timeout, which poll takes as
    // no limit, from reaching it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Failf("no reply in time");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: {}", ErrnoText(errno));
    }
    // Timed out; the check at the top of the loop reports it.
    if (r == 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failf("read: {}", ErrnoText(errno));
    }
    // A close right after the last line does no harm, since the loop condition ends the loop
    // before another recv.
    if (n == 0) return Failf("connection closed before the reply ended");
    buf.append(chunk, size_t(n));
    // Checked after appending, so buf can pass the limit by at most one chunk.
    if (buf.size() > kMaxReply) return Failf("reply longer than {} bytes", kMaxReply);
  }
  return {};
}

// Strips spaces only; a string of nothing but spaces gives an empty one.
std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

}  // namespace

// Continuation lines are included, as ParseReply stored them under the code they inherit.
std::vector<std::string> Reply::Texts(int code) const {
  std::vector<std::string> out;
  for (const ReplyLine& l : Lines) {
    if (l.Code == code) out.push_back(l.Text);
  }
  return out;
}

std::string Reply::Summary() const {
  std::string out;
  for (const ReplyLine& l : Lines) {
    std::string t = trim(l.Text);
    // Skips blank texts, so a closing "0000 " leaves no dangling separator.
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

Result<Reply> ParseReply(std::string_view text) {
  Reply r;
  // The code that continuation lines inherit; while it is 0 a line starting with a space is
  // refused.
  int code = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '+') continue;  // asynchronous messages
    if (hasCode(line)) {
      // Read as decimal despite leading zeros: "0020" becomes 20, the form the callers compare
      // with.
      std::from_chars(line.data(), line.data() + 4, code);
      r.Lines.push_back({code, std::string(line.substr(5))});
      // The final line ends the parse; text after it is ignored.
      if (line[4] == ' ') return r;
    } else if (line[0] == ' ' && code != 0) {
      r.Lines.push_back({code, std::string(line.substr(1))});
    } else {
      return Failf("unexpected reply line {}", Quote(line));
    }
  }
  return Failf("reply without a last line");
}

// Takes the rows with code 1002, which leaves out the header (2002) and the final line.
std::vector<ProtocolState> ParseProtocols(const Reply& r) {
  std::vector<ProtocolState> out;
  for (const std::string& text : r.Texts(1002)) {
    std::vector<std::string> f;
    size_t i = 0;
    // Name, protocol, table, state and since are single words; the rest is info.
    while (f.size() < 5 && i < text.size()) {
      size_t b = text.find_first_not_of(' ', i);
      if (b == std::string::npos) break;
      size_t e = text.find(' ', b);
      if (e == std::string::npos) e = text.size();
      f.push_back(text.substr(b, e - b));
      i = e;
    }
    // The state is the fourth word, so a shorter row is dropped without an error.
    if (f.size() < 4) continue;
    ProtocolState p{.Name = f[0], .Proto = f[1], .State = f[3]};
    if (i < text.size()) p.Info = trim(std::string_view(text).substr(i));
    // The info's first word is the BGP state; the last error may follow it.
    if (size_t sp = p.Info.find("  "); sp != std::string::npos) {
      p.Detail = trim(std::string_view(p.Info).substr(sp));
      p.Info.resize(sp);
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<uint64_t> ParseRouteCount(const Reply& r) {
  for (const std::string& text : r.Texts(1007)) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The " of " must follow the digits directly: "2 of 2 routes" gives 2, while a number followed
    // by other text, or one too large for 64 bits, is passed over.
    if (ec == std::errc() && std::string_view(end, text.data() + text.size()).starts_with(" of ")) {
      return n;
    }
  }
  return Failf("no route count in {}", Quote(r.Summary()));
}

Result<Reply> BirdControl::Command(std::string_view command, Duration timeout) const {
  // One deadline covers both reads, so a slow greeting leaves less time for the reply.
  const auto deadline = Clock::now() + timeout;
  auto fail = [this](std::string_view what) {
    return Fail(Error(fmt::format("bird control {}: {}", path_, what)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed address keeps a terminating zero
  // after it.
  if (path_.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  fdCloser fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return fail(fmt::format("socket: {}", ErrnoText(errno)));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(fmt::format("connect: {}", ErrnoText(errno)));
  }
  std::string buf;
  if (auto st = readReply(fd.fd, deadline, buf); !st) {
    return fail(fmt::format("greeting: {}", st.error().Message()));
  }
  // Left in place, the greeting would count as the complete reply and its code 1 would be
  // returned.
  buf.clear();
  std::string line(command);
  // The newline ends the command, so command itself must not contain one.
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    // May send only part, hence the loop; MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", ErrnoText(errno)));
    }
    done += size_t(n);
  }
  if (auto st = readReply(fd.fd, deadline, buf); !st) {
    return fail(fmt::format("{}: {}", command, st.error().Message()));
  }
  auto reply = ParseReply(buf);
  if (!reply) return fail(fmt::format("{}: {}", command, reply.error().Message()));
  return *reply;
}

Status BirdControl::Check(std::string_view file, Duration timeout) const {
  ASSIGN_OR_RETURN(Reply r, Command(fmt::format("configure check \"{}\"", file), timeout));
  // An error code arrives here as a normal Reply, so success is tested by the one code 0020.
  if (r.Code() != 20) return Failf("bird refused the configuration: {}", r.Summary());
  return {};
}

Status BirdControl::Configure(Duration timeout) const {
  ASSIGN_OR_RETURN(Reply r, Command("configure", timeout));
  // 0004 means that BIRD took the configuration but is still applying it, so success does not
  // prove that the change is finished.
  if (r.Code() != 3 && r.Code() != 4) return Failf("bird configure: {}", r.Summary());
  return {};
}

Result<std::vector<ProtocolState>> BirdControl::Protocols(Duration timeout) const {
  ASSIGN_OR_RETURN(Reply r, Command("show protocols", timeout));
  if (r.IsError()) return Failf("bird show protocols: {}", r.Summary());
  return ParseProtocols(r);
}

Result<uint64_t> BirdControl::RouteCount(std::string_view protocol, Duration timeout) const {
  ASSIGN_OR_RETURN(Reply r,
                   Command(fmt::format("show route protocol {} count", protocol), timeout));
  if (r.IsError()) return Failf("bird show route: {}", r.Summary());
  return ParseRouteCount(r);
}

}  // namespace velmora::bgp
