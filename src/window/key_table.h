// KeyTable: the keys of one Windows value with their states; what Windows
// calls.
//
// Windows converts times to nanoseconds and forwards every call to its key
// table. The table is a template over the form of its pair entries' slot sets
// (SlotKeyTable, slot_key_table.h), chosen by the ring's length; this
// interface hides the choice. The calls mean what the Windows calls of the
// same names mean (windows.h).
//
// Owned by its Windows value. Every call belongs to one thread and takes no
// lock; the two counters the table keeps up to date (keys held, keys dropped)
// belong to Windows and may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "groups/key.h"
#include "window/flow_sample.h"
#include "window/key_stats.h"

namespace velmora::window::internal {

class KeyTable {
 public:
  virtual ~KeyTable() = default;
  virtual void add(int64_t now, std::string_view key, groups::Meta meta, const FlowSample& flow,
                   Side side, bool tiny) = 0;
  virtual void flush() = 0;
  virtual void makeSpares(size_t most) = 0;
  virtual int64_t forget(const std::function<bool(std::string_view)>& pred) = 0;
  virtual KeyStats snapshot(int64_t now, std::string_view key) = 0;
  virtual std::vector<groups::Key> activeKeys(int64_t now) = 0;
  virtual void beginSnapshots(int64_t now) = 0;
  virtual bool continueSnapshots(size_t maxKeys) = 0;
  virtual bool snapshotsPending() const = 0;
  virtual std::vector<KeyedStats> takeSnapshots() = 0;
};

// The shape of a key table, in nanoseconds and counts.
struct TableShape {
  int64_t horizon = 0;
  int64_t bucket = 1;    // at least 1
  int64_t slots = 1;     // the ring's length, at least 1
  int64_t maxKeys = 1;   // the key cap; 0 or less holds one key
  int64_t maxPairs = 1;  // per key; less than 1 counts as 1
};

// The key table for shape, with the slot-set form its ring needs. keys and
// evicted receive the number of keys held and the number dropped by the cap;
// they must outlive the table.
std::unique_ptr<KeyTable> NewKeyTable(const TableShape& shape, std::atomic<int64_t>& keys,
                                      std::atomic<uint64_t>& evicted);

}  // namespace velmora::window::internal
