/*
 * Runs BIRD as a child through fork and exec and tracks its end with one reaper thread. Start
 * hands the child's PID to a BirdProcess, whose reaper records the wait status under mu_ and wakes
 * WaitReady and Stop through cv_. WaitReady polls the control socket until BIRD answers or exits.
 * Stop signals only while exited_ is false, so the PID is still the child's. EndStaleBird works
 * without a BirdProcess, on a PID read from a file, and meant to run before a new BIRD starts on
 * that socket.
 */
#include "bird_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/signal_watcher.h"

namespace velmora::bgp {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// True while pid names a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  // EPERM still proves that the process exists; it only belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) S ...": the state follows the last parenthesis.
  size_t paren = text.rfind(')');
  // In "812 (bird) Z 1" the last parenthesis is at index 9 and the state at 11. An unreadable or
  // short text counts as alive, so the caller just polls again.
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

}  // namespace

std::string WaitStatusText(int status) {
  // A raw status of 256 gives "exit status 1"; a raw 9 is a death by signal 9. Anything else is
  // printed as the raw number.
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by {}", SignalName(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

Result<std::unique_ptr<BirdProcess>> BirdProcess::Start(const BirdOptions& opts,
                                                        std::function<void(int)> onExit) {
  auto fail = [&](std::string_view what, int err) {
    return Fail(Error(fmt::format("start bird {}: {}: {}", opts.Binary, what, ErrnoText(err))));
  };
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {opts.Binary, "-f",        "-c", opts.Config,
                                   "-s",        opts.Socket, "-P", opts.PidFile};
  // The pointers lead into the strings of args, which must stay unchanged until execv. The closing
  // null ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return fail("open /dev/null", errno);
  int execPipe[2];  // carries errno when exec fails; closed by a successful exec
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    closeFd(devNull);
    return fail("pipe", err);
  }
  // Taken before fork, so the child can tell whether it has been given a new parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    closeFd(devNull);
    closeFd(execPipe[0]);
    closeFd(execPipe[1]);
    return fail("fork", err);
  }
  if (pid == 0) {
    // A signal mask and ignored signals survive exec. Without this reset BIRD could start with
    // SIGTERM blocked and end only by SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) {
      ::sigaction(sig, &dfl, nullptr);
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl, so this check has to follow it.
    if (::getppid() != parent) ::_exit(1);  // the bridge is already gone
    ::dup2(devNull, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    int err = errno;
    ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  closeFd(devNull);
  // While the parent keeps a write end open, the read below would never see end of file.
  closeFd(execPipe[1]);
  int err = 0;
  ssize_t n;
  do {
    // Zero bytes mean that exec closed the pipe, or that the child left before exec; the reaper
    // then reports that exit.
    n = ::read(execPipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (n == sizeof err) {
    // No BirdProcess exists yet to reap the failed child, so it is done here.
    int st;
    ::waitpid(pid, &st, 0);
    return fail("exec", err);
  }
  return std::unique_ptr<BirdProcess>(new BirdProcess(pid, std::move(onExit)));
}

BirdProcess::BirdProcess(pid_t pid, std::function<void(int)> onExit)
    : pid_(pid), onExit_(std::move(onExit)) {
  // Started in the body, when the mutex, the condition variable and the flags that reap uses are
  // all built.
  reaper_ = std::jthread([this] { reap(); });
}

BirdProcess::~BirdProcess() { Stop(); }

void BirdProcess::reap() {
  // Waits without reaping, so the PID stays BIRD's until exited_ is set under
  // the lock that Stop holds while it signals.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  bool stopping;
  {
    // The child has already ended, so waitpid returns at once and the lock is held briefly.
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = status;
    stopping = stopping_;
  }
  cv_.notify_all();
  // Called without mu_, so the callback may itself call Running or Stop.
  if (!stopping && onExit_) onExit_(status);
}

bool BirdProcess::Running() const {
  std::lock_guard lock(mu_);
  return !exited_;
}

Status BirdProcess::WaitReady(const BirdControl& control, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  Error last("not tried");
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (exited_) return Failf("bird exited: {}", WaitStatusText(status_));
    }
    auto r = control.Command("show status", std::chrono::seconds(2));
    if (r) return {};
    last = r.error();
    // Tested after an attempt, so even a zero timeout gets one try, and the last try may run past
    // the deadline.
    if (Clock::now() >= deadline) {
      return Fail(Error::Wrap("bird did not answer in time", last));
    }
    std::unique_lock lock(mu_);
    // Pauses 100 ms between tries but wakes at once when BIRD exits.
    cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return exited_; });
  }
}

void BirdProcess::Stop(Duration grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (!exited_) {
    ::kill(pid_, SIGTERM);
    // Waiting releases mu_, which the reaper needs to set exited_.
    if (!cv_.wait_for(lock, grace, [this] { return exited_; })) {
      ::kill(pid_, SIGKILL);
      cv_.wait(lock, [this] { return exited_; });
    }
  }
  // Released before the join, since an onExit still running may need mu_. A Stop called from
  // onExit is on the reaper thread and skips the join.
  lock.unlock();
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

Status EndStaleBird(const std::string& pidFile, const std::string& socketPath, Duration grace) {
  std::ifstream in(pidFile);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Parsing stops at the first non-digit, so "812\n" gives 812. PIDs of 1 or less are refused:
  // kill treats 0 and negatives as groups, and 1 is init.
  if (ec != std::errc() || pid <= 1) return {};
  std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  if (!cmd) return {};
  // The PID may have passed to another program since. A NUL on both sides makes the socket path
  // match as a whole argument, not as part of a longer one.
  std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  // Arguments are separated by NUL bytes; the socket path is one of them.
  if (cmdline.find(std::string(1, '\0') + socketPath + std::string(1, '\0')) == std::string::npos) {
    return {};
  }
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return {};
    return Failf("end bird {} left from an earlier run: {}", pid, ErrnoText(errno));
  }
  const auto deadline = Clock::now() + grace;
  // This process is not a child, so waitpid cannot be used and its end is polled.
  while (alive(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (alive(pid)) ::kill(pid, SIGKILL);
  // Up to 100 pauses of 20 ms, about 2 seconds, for SIGKILL to take effect.
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (alive(pid)) return Failf("bird {} left from an earlier run does not end", pid);
  return {};
}

}  // namespace velmora::bgp
