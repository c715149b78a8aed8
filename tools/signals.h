// Orderly stop of the tools on SIGINT and SIGTERM.
//
// SignalWatcher blocks both signals in the calling thread (construct it in main
// before any other thread starts, so every thread inherits the mask) and runs a
// thread that calls on_signal once when one of them arrives. Destroying the
// watcher ends its thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <functional>
#include <thread>
#include <utility>

namespace velmora::tools {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::jthread([set, fn = std::move(on_signal)](std::stop_token st) {
      const timespec tick{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
          fn();
          return;
        }
      }
    });
  }

 private:
  std::jthread thread_;
};

}  // namespace velmora::tools
