/*
 * Drives the schedule with chosen times instead of a clock: each row replays a loop's Consume
 * calls on a 10 s ticker and compares the next due time.
 */
#include "base/ticker.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Ticker, Schedule) {
  using std::chrono::seconds;
  const Ticker::TimePoint t0{};
  struct Row {
    std::string name;
    std::vector<seconds> consumeAt;  // times at which the loop takes a tick
    seconds wantDue;
  };
  const Row rows[] = {
      {"first tick one interval after the start", {}, seconds(10)},
      {"taken on time", {seconds(10)}, seconds(20)},
      {"taken late keeps the phase", {seconds(13)}, seconds(20)},
      {"slow poll: one pending tick, later ones dropped", {seconds(47)}, seconds(50)},
      {"on the dot of a later tick", {seconds(30)}, seconds(40)},
      {"a loop that is not yet due takes nothing", {seconds(5)}, seconds(10)},
      {"steady polling", {seconds(10), seconds(20), seconds(30)}, seconds(40)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Ticker t(t0, seconds(10));
    // For the call at 47, due is 10, so it advances by (37 / 10 + 1) * 10 = 40 to 50, keeping to
    // multiples of the interval.
    for (auto at : r.consumeAt) t.Consume(t0 + at);
    EXPECT_EQ(t.Due(), t0 + r.wantDue);
  }
}

}  // namespace
}  // namespace velmora
