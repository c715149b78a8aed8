#include "detect/detect.h"

namespace velmora::detect {

double Confidence(double observed, double threshold, double saturation) {
  // Written as negations so that NaN inputs report nothing.
  if (!(threshold > 0) || !(observed >= threshold)) return 0;
  const double r = observed / threshold;
  if (r >= saturation) return 1;
  // Only an infinite threshold gets here with r NaN.
  if (!(r >= 1)) return 0;
  return 0.5 + ((r - 1) * 0.5) / (saturation - 1);
}

int64_t thresholdFor(groups::Kind kind, int64_t base, int64_t group) {
  if (kind == groups::Kind::kGroup && group > 0) return group;
  return base;
}

uint16_t topSvcPort(const window::BytesByPort& bytesBySvc) {
  // One pass instead of sorting: the result is the port with the largest
  // non-zero count, the lowest such port on a tie.
  uint16_t best_port = 0;
  uint64_t best_bytes = 0;
  for (const auto& [port, bytes] : bytesBySvc) {
    if (bytes > best_bytes || (bytes == best_bytes && bytes > 0 && port < best_port)) {
      best_port = port;
      best_bytes = bytes;
    }
  }
  return best_port;
}

double windowSeconds(Duration horizon) {
  const int64_t ns = horizon.count();
  const int64_t sec = ns / 1'000'000'000;
  const int64_t nsec = ns % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace velmora::detect
