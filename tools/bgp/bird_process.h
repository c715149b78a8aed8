// The bridge's own BIRD daemon, a child process.
//
// BirdProcess starts `bird -f -c <config> -s <socket> -P <pidfile>` in the
// foreground, in a process group of its own (a terminal's Ctrl-C reaches the
// bridge alone, which then stops BIRD) and with SIGTERM as its parent-death
// signal, so BIRD never outlives a bridge that was killed. Its standard error
// (BIRD's log) is the bridge's. A thread waits for the child; when BIRD ends
// without Stop, onExit is called once on that thread with the wait status.
//
// Stop sends SIGTERM by the child's PID (BIRD closes its sessions and ends),
// waits up to the grace time, then sends SIGKILL. Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "bird_control.h"

namespace velmora::bgp {

struct BirdOptions {
  std::string Binary{};   // the bird program
  std::string Config{};   // -c
  std::string Socket{};   // -s
  std::string PidFile{};  // -P
};

class BirdProcess {
 public:
  // Starts BIRD. Must be called from a thread that lives as long as BIRD
  // should (the parent-death signal follows the thread that started it): the
  // program's main thread. Fails with "start bird <binary>: <reason>" when the
  // program cannot be run.
  static Result<std::unique_ptr<BirdProcess>> Start(const BirdOptions& opts,
                                                    std::function<void(int status)> onExit);

  BirdProcess(const BirdProcess&) = delete;
  BirdProcess& operator=(const BirdProcess&) = delete;
  ~BirdProcess();

  // Waits until BIRD answers on its control socket. Fails when BIRD ends
  // first ("bird exited: <status>") or when timeout passes.
  Status WaitReady(const BirdControl& control, Duration timeout);

  pid_t Pid() const { return pid_; }
  bool Running() const;

  // Ends BIRD: SIGTERM, then SIGKILL after grace. Idempotent.
  void Stop(Duration grace = std::chrono::seconds(10));

 private:
  BirdProcess(pid_t pid, std::function<void(int)> onExit);
  void reap();

  const pid_t pid_;
  std::function<void(int)> onExit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  int status_ = 0;         // guarded by mu_
  std::jthread reaper_;
};

// "exit status 1", "killed by SIGKILL".
std::string WaitStatusText(int status);

// Ends a BIRD left running by an earlier run of the bridge: when pidFile names
// a live process whose command line holds socketPath, sends it SIGTERM and,
// after grace, SIGKILL. Nothing to do is no error.
Status EndStaleBird(const std::string& pidFile, const std::string& socketPath, Duration grace);

}  // namespace velmora::bgp
