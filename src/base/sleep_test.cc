/*
 * Runs SleepFor through both of its endings, the deadline and a stop request, and checks the
 * returned flag and the elapsed time. The stopped rows ask for 60 s, so finishing under 30 s shows
 * that the request cut the sleep short.
 */
#include "base/sleep.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(Sleep, EndsAtTheDeadlineOrTheStopRequest) {
  struct Row {
    std::string name;
    Duration sleep;
    bool stopBefore;  // stop requested before the call
    bool stopDuring;  // stop requested by another thread while it sleeps
    bool want;
  } rows[] = {
      {"deadline reached", milliseconds(20), false, false, true},
      {"zero sleep", Duration::zero(), false, false, true},
      {"already stopped", seconds(60), true, false, false},
      {"stopped while sleeping", seconds(60), false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::stop_source src;
    if (r.stopBefore) src.request_stop();
    // Declared after src, so it is joined before the stop_source it refers to is destroyed.
    std::jthread stopper;
    if (r.stopDuring) {
      stopper = std::jthread([&src] {
        std::this_thread::sleep_for(milliseconds(20));
        src.request_stop();
      });
    }
    const auto start = Clock::now();
    EXPECT_EQ(SleepFor(src.get_token(), r.sleep), r.want);
    const auto took = Clock::now() - start;
    // Only a sleep that reached its deadline has a minimum length; a stopped one may return at
    // once.
    EXPECT_GE(took, r.want ? r.sleep : Duration::zero());
    EXPECT_LT(took, seconds(30)) << "a stop request must end the sleep";
  }
}

}  // namespace
}  // namespace velmora
