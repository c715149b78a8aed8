#include "base/sleep.h"

#include <condition_variable>
#include <mutex>

namespace velmora {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: the wait ends at the deadline or on the stop request.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, Duration d) {
  return SleepUntil(stop, std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace velmora
