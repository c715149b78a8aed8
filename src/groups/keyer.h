// The flow keyer: turns one IP address into the Key it is counted under.
//
// Key(addr), in order, the first step that yields a key winning:
//   1. an IPv4-mapped IPv6 address is handled as the plain IPv4 address;
//   2. a row of the current group table containing the address gives its
//      group id, (group, enrichment) -- group membership beats folding;
//   3. an IPv6 address inside a customer prefix is masked to the fold length
//      and keyed as "<masked address>/<length>", (group, fold);
//   4. otherwise the address text, (single, single).
//
// The keyer is made once at start-up by NewKeyer and lives as long as the
// process. Its group table starts absent; SetTable swaps in a whole new
// immutable Table. SetFolding swaps in new customer prefixes and fold length
// (a reload) the same way; keys made before keep their text.
//
// Thread-safety: SetTable, SetFolding, Table() and the folding getters may be
// called from any thread at any time (the references are swapped as a whole
// under a short lock). Key may be called from any number of threads; each call
// uses the one table and the one folding it read. The KeyBuf form of Key is
// the per-flow path: it takes no lock (the buffer re-reads the table and the
// folding only after a SetTable or SetFolding) and a KeyBuf belongs to one
// thread. The std::string form reads both under the lock on every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/prefix_trie.h"
#include "groups/key.h"
#include "groups/table.h"

namespace velmora::config {
struct Grouping;
}  // namespace velmora::config

namespace velmora::groups {

class Keyer;

// The customer prefixes and the IPv6 fold length, immutable once built.
struct Folding {
  int64_t foldLen = 0;
  std::vector<Prefix> prefixes;  // configured order
  PrefixSet set;
};

// Room for one key's text on the per-flow path, so that keying allocates
// nothing. It also caches the keyer's current table, re-reading it only when
// SetTable has run since. Owned and used by one thread; neither copied nor
// moved (the text may point into the buffer itself).
class KeyBuf {
 public:
  KeyBuf() = default;
  KeyBuf(const KeyBuf&) = delete;
  KeyBuf& operator=(const KeyBuf&) = delete;

  // The text of the key made by the last Key call with this buffer. Valid
  // until the next such call or the buffer's destruction.
  std::string_view view() const { return view_; }

 private:
  friend class Keyer;
  // The longest text made here: a folded IPv6 prefix such as
  // "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120" is 43 bytes.
  static constexpr size_t kCap = 48;

  std::string_view view_;
  char text_[kCap];
  const Keyer* keyer_ = nullptr;  // the keyer whose table is cached
  uint64_t generation_ = 0;
  std::shared_ptr<const groups::Table> table_;
  std::shared_ptr<const Folding> folding_;
};

class Keyer {
 public:
  // Builds a keyer with fold length foldLen and the customer prefixes in the
  // given order (parsed strictly, not masked). Fails with
  // "customer_prefixes: \"<text>\": <prefix parser message>".
  static Result<std::unique_ptr<Keyer>> New(int64_t foldLen,
                                            const std::vector<std::string>& customerPrefixes);

  // The key of addr and how it was formed. Never fails.
  std::pair<groups::Key, Meta> Key(const IpAddr& addr) const;

  // The same, writing the text into buf (see KeyBuf::view) without allocating.
  Meta Key(const IpAddr& addr, KeyBuf& buf) const;

  // The same for a caller that has already asked InCustomerSpace(addr) (for
  // instance through a set built from CustomerPrefixes()) and passes the
  // answer, so that the per-flow path tests the customer space once.
  Meta Key(const IpAddr& addr, bool inCustomerSpace, KeyBuf& buf) const;

  // Replaces the current table as a whole; readers see the old or the new one.
  void SetTable(std::shared_ptr<const groups::Table> table);

  // The current table, or nullptr while none was ever set.
  std::shared_ptr<const groups::Table> Table() const {
    std::lock_guard<std::mutex> lock(tableMu_);
    return table_;
  }

  // Replaces the customer prefixes and the fold length as a whole (parsed as
  // New does); keying uses the new ones from the next call on. Fails with
  // New's error and then changes nothing.
  Status SetFolding(int64_t foldLen, const std::vector<std::string>& customerPrefixes);

  // True when one of the customer prefixes contains addr (an IPv4-mapped IPv6
  // address is tested as IPv4).
  bool InCustomerSpace(const IpAddr& addr) const { return folding()->set.Contains(addr); }

  // The customer prefixes in force, in configured order.
  std::vector<Prefix> CustomerPrefixes() const { return folding()->prefixes; }

  int64_t FoldLen() const { return folding()->foldLen; }

 private:
  Keyer() = default;
  static Result<std::shared_ptr<const Folding>> buildFolding(
      int64_t foldLen, const std::vector<std::string>& customerPrefixes);
  std::shared_ptr<const Folding> folding() const {
    std::lock_guard<std::mutex> lock(tableMu_);
    return folding_;
  }
  // The table and the folding cached in buf, re-read when SetTable or
  // SetFolding has run since.
  void refresh(KeyBuf& buf) const;
  // Steps 2 to 4 of keying with table t (may be null) and fold length foldLen
  // for an unmapped address; inCustomerSpace() answers InCustomerSpace(addr)
  // when folding needs it. The text goes to out (KeyBuf::kCap bytes) or, for
  // a group id, is returned as a view into t.
  template <class InCustomerSpaceFn>
  static Meta keyWith(const groups::Table* t, int64_t foldLen, const IpAddr& addr,
                      InCustomerSpaceFn inCustomerSpace, char* out, std::string_view* text);

  // The table and folding references are swapped under a mutex rather than
  // through std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's
  // internal lock with relaxed ordering on load, which leaves a reader's copy
  // unordered with the next store. The per-flow path does not take the lock:
  // KeyBuf re-reads them only when generation_ has moved.
  mutable std::mutex tableMu_;
  std::shared_ptr<const groups::Table> table_;
  std::shared_ptr<const Folding> folding_;  // never null
  std::atomic<uint64_t> generation_{1};     // raised by every SetTable and SetFolding
};

// NewKeyer over the grouping configuration record: only V6FoldLen and
// CustomerPrefixes are read.
Result<std::unique_ptr<Keyer>> NewKeyer(const config::Grouping& grouping);

// SetFolding from the grouping configuration record.
Status SetFolding(Keyer& keyer, const config::Grouping& grouping);

}  // namespace velmora::groups
