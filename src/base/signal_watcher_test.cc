#include "base/signal_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Polls cond for up to 20 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(SignalWatcher, FirstSignalCallsOnceLaterOnesAreTaken) {
  struct Row {
    const char* name;
    std::vector<int> signals;
    int wantFirst;
  } rows[] = {
      {"SIGTERM", {SIGTERM}, SIGTERM},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, SIGINT},
      {"SIGTERM twice", {SIGTERM, SIGTERM}, SIGTERM},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<int> calls{0};
    std::atomic<int> first{0};
    {
      SignalWatcher w([&](int sig) {
        if (calls.fetch_add(1) == 0) first = sig;
      });
      for (int sig : r.signals) {
        // The process survives: the signal is blocked and taken by the watcher.
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        ASSERT_TRUE(Eventually([&] {
          sigset_t pending;
          sigpending(&pending);
          return !sigismember(&pending, sig);
        }));
      }
      ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(first.load(), r.wantFirst);
  }
}

TEST(SignalName, Names) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace velmora
