#include "base/signal_watcher.h"
#include "base/testing/eventually.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using velmora::testwait::Eventually;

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

// SIGHUP never ends the process: each one before the stop calls onHangup,
// and none calls onSignal; the stop signal still works after them.
TEST(SignalWatcher, HangupsCallOnHangupEachTime) {
  std::atomic<int> hangups{0};
  std::atomic<int> stops{0};
  {
    SignalWatcher w([&](int) { stops.fetch_add(1); }, [&] { hangups.fetch_add(1); });
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
      ASSERT_TRUE(Eventually([&] { return hangups.load() == i; })) << i;
    }
    EXPECT_EQ(stops.load(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(Eventually([&] { return stops.load() == 1; }));
    // After the stop a SIGHUP is taken and ignored.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(Eventually([&] {
      sigset_t pending;
      sigpending(&pending);
      return !sigismember(&pending, SIGHUP);
    }));
  }
  EXPECT_EQ(hangups.load(), 3);
}

TEST(SignalName, Names) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace velmora
