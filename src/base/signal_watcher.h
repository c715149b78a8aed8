// Orderly stop on SIGINT and SIGTERM, reload on SIGHUP.
//
// A SignalWatcher blocks the three signals in the calling thread, so construct
// it in main before any other thread starts and every thread inherits the
// mask. Its own thread takes the signals: the first SIGINT or SIGTERM calls
// onSignal once with the signal number; later ones are taken and ignored, so
// they never kill the process while it winds down. Every SIGHUP before that
// calls onHangup (when given); SIGHUP never ends the process. The callbacks
// run on the watcher's thread and should return quickly (hand the work on).
// Destroying the watcher ends its thread (the signals stay blocked).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace velmora {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int signal)> onSignal,
                         std::function<void()> onHangup = nullptr);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::jthread thread_;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal <n>".
std::string SignalName(int signal);

}  // namespace velmora
