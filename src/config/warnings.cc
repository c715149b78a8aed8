/*
 * Finds the known name closest to a mistyped key and words the warnings about a configuration
 * file. Nearest runs distance against each known name and keeps the first best one within the
 * limit from allowedEdits; its result, possibly empty, fits the nearest argument of
 * UnknownKeyText.
 */
#include "config/warnings.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velmora::config {

namespace {

// Optimal string alignment distance: Levenshtein with swaps of neighbours.
size_t distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // Three rows: two back (for swaps), one back, current.
  std::vector<size_t> twoBack(m + 1), back(m + 1), cur(m + 1);
  for (size_t j = 0; j <= m; ++j) back[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({back[j] + 1, cur[j - 1] + 1, back[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], twoBack[j - 2] + 1);
      }
    }
    // Rotates the rows: the finished row becomes back, the former back becomes twoBack, and cur
    // keeps stale values that the next round overwrites.
    std::swap(twoBack, back);
    std::swap(back, cur);
  }
  return back[m];
}

size_t allowedEdits(std::string_view name) {
  if (name.size() <= 4) return 1;
  if (name.size() <= 11) return 2;
  return 3;
}

}  // namespace

std::string_view Nearest(std::string_view name, std::span<const std::string_view> known) {
  // Capping at size - 1 keeps a full replacement from matching: "a" gets 0 edits, "ab" gets 1.
  // Testing for size 0 avoids unsigned wrap-around.
  const size_t limit = std::min(allowedEdits(name), name.size() == 0 ? 0 : name.size() - 1);
  std::string_view best;
  size_t bestDistance = limit + 1;
  for (std::string_view k : known) {
    const size_t d = distance(name, k);
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::string UnknownKeyText(std::string_view path, std::string_view nearest) {
  if (nearest.empty()) return fmt::format("unknown configuration key {}", path);
  return fmt::format("unknown configuration key {} (did you mean {}?)", path, nearest);
}

std::string NegativeValueText(std::string_view path, std::string_view value) {
  return fmt::format("negative configuration value {}: {}", path, value);
}

}  // namespace velmora::config
