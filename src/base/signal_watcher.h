// Orderly stop on SIGINT and SIGTERM.
//
// A SignalWatcher blocks both signals in the calling thread, so construct it
// in main before any other thread starts and every thread inherits the mask.
// Its own thread takes the signals: the first one calls onSignal once with
// the signal number; later ones are taken and ignored, so they never kill the
// process while it winds down. Destroying the watcher ends its thread (the
// signals stay blocked).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace velmora {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int signal)> onSignal);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::jthread thread_;
};

// "SIGINT", "SIGTERM", or "signal <n>".
std::string SignalName(int signal);

}  // namespace velmora
