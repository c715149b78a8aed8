/*
 * Turns migration file names into a list ordered by version, stopping at the first name that is
 * malformed or repeats an earlier version.
 */
#include "store/migrate.h"

#include <algorithm>
#include <regex>

namespace velmora::store {

Result<std::vector<Migration>> MigrationVersions(std::span<const std::string> names) {
  static const std::regex kPattern(R"(^([0-9]{4})_.+\.sql$)");
  std::vector<Migration> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::smatch m;
    if (!std::regex_match(name, m, kPattern)) {
      return Failf("migration {}: name must be NNNN_description.sql", Quote(name));
    }
    // The pattern lets through exactly four digits, so stoi neither throws nor overflows; it reads
    // base ten, so "0010" gives 10.
    const int version = std::stoi(m[1].str());
    for (const Migration& earlier : out) {
      if (earlier.Version == version) {
        return Failf("duplicate migration number {:04d}: {} and {}", version, earlier.Name, name);
      }
    }
    out.push_back({version, name});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  return out;
}

}  // namespace velmora::store
