/*
 * Drives the three notify calls against a real unix datagram socket and compares the exact bytes
 * that arrive. ManagerSocket binds before it exports NOTIFY_SOCKET, so a test constructs it first,
 * makes the call, then reads with Receive. The table kCases serves both the path-socket test and
 * the test without a socket, where only success is expected. NOTIFY_SOCKET is process-wide, so
 * every test here leaves it unset for the next.
 */
#include "service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::daemon {
namespace {

// A unix datagram socket standing in for the service manager's, named in
// NOTIFY_SOCKET for the test's lifetime: a path in a fresh directory, or an
// abstract name ("@...").
class ManagerSocket {
 public:
  explicit ManagerSocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (abstract) {
      name_ = "@velmora-notify-test-" + std::to_string(::getpid());
      // The '@' is only the printable form: the zeroed addr keeps a NUL in sun_path[0], which
      // marks an abstract name on Linux, and the copy starts one byte later.
      std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
      // The length is part of an abstract name, so it has to stop at the last character. With pid
      // 42 the name has 23 characters, '@' standing for the NUL; sizeof(addr) would bind a
      // different, zero-padded name.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "velmora-notify-XXXXXX").string();
      // mkdtemp replaces the X's in place, so tmpl holds the real directory name from here on.
      EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      name_ = tmpl + "/notify";
      std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
      len = sizeof(addr);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // Closing a path socket leaves its file behind. dir_ is empty for an abstract name, which has
    // nothing on disk.
    if (dir_) std::filesystem::remove_all(*dir_);
  }

  // The next datagram, or nullopt when none arrives within a second.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return std::nullopt;
    char buf[4096];
    // One recv takes one whole datagram, so two messages are never joined.
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string name_;
  std::optional<std::string> dir_;
};

struct NotifyCase {
  const char* name;
  std::function<Status()> call;
  const char* want;
};

const NotifyCase kCases[] = {
    {"ready", [] { return NotifyReady("serving, 2 senders"); },
     "READY=1\nSTATUS=serving, 2 senders"},
    {"stopping", [] { return NotifyStopping("stopping"); }, "STOPPING=1\nSTATUS=stopping"},
    {"status", [] { return NotifyStatus("tick 4 s late"); }, "STATUS=tick 4 s late"},
    // A line break would start a field of its own.
    {"line break", [] { return NotifyStatus("a\nREADY=1"); }, "STATUS=a READY=1"},
};

TEST(ServiceNotifyTest, SendsTheMessageToThePathSocket) {
  for (const NotifyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new socket per case, so an unread datagram cannot be taken for the next case's message.
    ManagerSocket manager(/*abstract=*/false);
    ASSERT_TRUE(c.call());
    EXPECT_EQ(manager.Receive(), std::string(c.want));
  }
}

TEST(ServiceNotifyTest, SendsTheMessageToAnAbstractSocket) {
  ManagerSocket manager(/*abstract=*/true);
  ASSERT_TRUE(NotifyReady("serving"));
  EXPECT_EQ(manager.Receive(), std::string("READY=1\nSTATUS=serving"));
  // The variable stays for the messages that follow.
  ASSERT_TRUE(NotifyStopping("stopping"));
  EXPECT_EQ(manager.Receive(), std::string("STOPPING=1\nSTATUS=stopping"));
}

TEST(ServiceNotifyTest, DoesNothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  for (const NotifyCase& c : kCases) {
    EXPECT_TRUE(c.call()) << c.name;
  }
}

TEST(ServiceNotifyTest, ReportsASocketThatIsNotThere) {
  const std::string gone =
      (std::filesystem::temp_directory_path() / "velmora-notify-absent" / "notify").string();
  ::setenv("NOTIFY_SOCKET", gone.c_str(), 1);
  // The result is kept and the variable cleared before any check, since a failing ASSERT returns
  // at once and would leave the bad path set.
  Status st = NotifyReady("serving");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "notify the service manager: no such file or directory");
}

}  // namespace
}  // namespace velmora::daemon
