// The customer group table received from the policy service.
//
// A Table maps prefixes to customer group ids (the most specific prefix wins)
// and group ids to their current rate profile. It is built once by BuildTable
// from the rows of one answer and never changed afterwards; the keyer holds it
// behind an atomically replaced shared pointer and swaps in a new one on every
// successful fetch.
//
// Thread-safe: immutable after BuildTable, so any number of threads may read
// it. Pointers returned by Lookup and Profile live as long as the Table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/ip.h"
#include "base/prefix_trie.h"

namespace velmora::groups {

// One row of the group table as received (JSON keys in brackets).
struct Row {
  std::string GroupID;                // "group_id": must not be empty
  std::vector<std::string> Prefixes;  // "prefixes": CIDR texts; host bits ignored
  std::string RateProfile;            // "rate_profile": empty means none

  friend bool operator==(const Row&, const Row&) = default;
};

class Table {
 public:
  // The group id of the longest row prefix containing addr (an IPv4-mapped
  // IPv6 address is looked up as IPv4), or nullptr.
  const std::string* Lookup(const IpAddr& addr) const {
    uint32_t v = trie_.Lookup(addr);
    return v == PrefixTrie::kNone ? nullptr : &groups_[v - 1];
  }

  // The epoch text that came with the rows, unchanged.
  const std::string& Epoch() const { return epoch_; }
  // The number of rows received, rows without prefixes included.
  int64_t Rows() const { return rows_; }
  // The rate profile of the group, or nullptr when its row had none.
  const std::string* Profile(std::string_view groupID) const;

 private:
  friend Result<std::shared_ptr<const Table>> BuildTable(std::string epoch,
                                                         const std::vector<Row>& rows);
  Table() = default;

  std::string epoch_;
  int64_t rows_ = 0;
  std::vector<std::string> groups_;  // distinct group ids; trie value v is groups_[v - 1]
  PrefixTrie trie_;
  absl::flat_hash_map<std::string, std::string> profiles_;
};

// Builds a table from the rows, in order. A prefix listed again (in the same
// or a later row) belongs to the later row; a later row's non-empty
// rate_profile for the same group replaces the earlier one. Fails, returning
// no table, with "row with empty group_id" or
// "group <id>: prefix \"<text>\": <prefix parser message>".
Result<std::shared_ptr<const Table>> BuildTable(std::string epoch, const std::vector<Row>& rows);

}  // namespace velmora::groups
