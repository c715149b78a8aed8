// Helpers shared by the detector implementations; not part of the module's API.
#pragma once

#include "groups/key.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "window/port_totals.h"

namespace velmora::detect::internal {

// The value of `port` in `m`, 0 when absent.
template <class V>
V valueAt(const window::PortTotals<V>& m, uint16_t port) {
  return m.at(port);
}

// A configured port number as the 16-bit key of the per-port maps.
template <class P>
uint16_t portKey(P p) {
  return static_cast<uint16_t>(p);
}

// A configured port list as keys of the per-port maps, in list order.
template <class List>
std::vector<uint16_t> portKeys(const List& ports) {
  std::vector<uint16_t> out;
  out.reserve(ports.size());
  for (auto p : ports) out.push_back(portKey(p));
  return out;
}

inline std::string kindText(groups::Kind k) { return std::string(groups::KindText(k)); }

// Truncates toward zero into an unsigned 64-bit integer, saturating instead of
// overflowing: NaN and negative values give 0, values of 2^64 or more give the
// largest value.
inline uint64_t truncToU64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace velmora::detect::internal
