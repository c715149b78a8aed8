/*
 * Takes the three signals synchronously on a dedicated thread, so the callbacks run as ordinary
 * code rather than inside a signal handler. The thread alternates between a bounded wait and a
 * check of its stop token, which the jthread's destructor sets before joining.
 */
#include "base/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <string>
#include <utility>

namespace velmora {

SignalWatcher::SignalWatcher(std::function<void(int signal)> onSignal,
                             std::function<void()> onHangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before the thread starts, so the thread inherits the mask and sigtimedwait can collect
  // the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread(
      [set, fn = std::move(onSignal), hup = std::move(onHangup)](std::stop_token stop) {
        // A short timeout lets destruction end the thread.
        const timespec wait{0, 100'000'000};
        bool called = false;
        while (!stop.stop_requested()) {
          const int sig = sigtimedwait(&set, nullptr, &wait);
          if (sig == SIGHUP) {
            if (hup && !called) hup();
            continue;
          }
          // A timeout returns -1 and just leads to the next stop check.
          if (sig > 0 && !called) {
            called = true;
            fn(sig);
          }
        }
      });
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace velmora
