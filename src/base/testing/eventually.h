// Eventually: a test's wait for what another thread or process does.
//
// Polls cond every step until it holds or `most` has passed, and gives its
// last answer. The bound is generous on purpose: it only matters when the
// test fails, and sanitizer builds on a busy machine are slow.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testwait {

template <class F>
bool Eventually(F cond, std::chrono::milliseconds most = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace velmora::testwait
