// ExporterActivity: how busy each sender is, from its record count sampled
// every few seconds (the metrics count every record the pipeline takes).
//
// A background task of the daemon calls Sample with every sender name's
// count; the console reads Snapshot. A sender is last seen at the first
// sample that found its count grown; its rate is the growth over the latest
// sampling interval.
//
// Thread-safe (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::daemon {

class ExporterActivity {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Count {
    std::string_view name;
    uint64_t records = 0;
  };
  struct Seen {
    std::string name;
    uint64_t records = 0;
    double perSec = 0;
    std::optional<Time> lastSeen{};
  };

  // Takes the counts at now (names in the order to report them).
  void Sample(Time now, std::span<const Count> counts);
  // Every name of the latest sample, in its order.
  std::vector<Seen> Snapshot() const;
  // Records per second over the latest interval, all names together.
  double TotalPerSec() const;

 private:
  mutable std::mutex mu_;
  std::optional<Time> last_;
  std::vector<Seen> seen_;
};

}  // namespace velmora::daemon
