/*
 * Builds an immutable group table from rows and looks up a group's rate profile. Each group id
 * gets a number, its position in groups_ plus one, which the trie stores for each of its prefixes.
 * Any bad row fails the whole build, so no partial table is returned.
 */
#include "groups/table.h"

#include <utility>

namespace velmora::groups {

const std::string* Table::Profile(std::string_view groupID) const {
  auto it = profiles_.find(absl::string_view(groupID.data(), groupID.size()));
  return it == profiles_.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const Table>> BuildTable(std::string epoch, const std::vector<Row>& rows) {
  std::shared_ptr<Table> t(new Table());
  t->epoch_ = std::move(epoch);
  t->rows_ = static_cast<int64_t>(rows.size());
  absl::flat_hash_map<std::string, uint32_t> index;  // group id -> trie value
  std::vector<PrefixTrie::Entry> entries;
  for (const Row& row : rows) {
    if (row.GroupID.empty()) return Fail(Error("row with empty group_id"));
    // A later non-empty profile for the same group replaces the earlier one; an empty one leaves
    // it in place.
    if (!row.RateProfile.empty()) t->profiles_.insert_or_assign(row.GroupID, row.RateProfile);
    uint32_t value = 0;
    for (const std::string& text : row.Prefixes) {
      auto prefix = Prefix::Parse(text);
      if (!prefix)
        return Fail(Wrapf(prefix.error(), "group {}: prefix {}", row.GroupID, Quote(text)));
      // The number is assigned at the row's first parsed prefix, so a row without prefixes adds no
      // group. Rows A, B, A with prefixes get 1, 2, 1.
      if (value == 0) {
        auto [it, added] = index.try_emplace(row.GroupID, uint32_t(t->groups_.size() + 1));
        if (added) t->groups_.push_back(row.GroupID);
        value = it->second;
      }
      entries.push_back({*prefix, value});
    }
  }
  if (t->groups_.size() > PrefixTrie::kMaxValue) return Fail(Error("too many groups"));
  t->trie_ = PrefixTrie::Build(entries);
  return std::shared_ptr<const Table>(std::move(t));
}

}  // namespace velmora::groups
