#include "window/key_table.h"

#include <algorithm>
#include <memory>

#include "window/slot_key_table.h"

namespace velmora::window::internal {

template <class Slots>
SlotKeyTable<Slots>::SlotKeyTable(const TableShape& shape, std::atomic<int64_t>& keys,
                                  std::atomic<uint64_t>& evicted)
    : horizon_(shape.horizon),
      bucket_(shape.bucket),
      slots_(shape.slots),
      maxKeys_(shape.maxKeys),
      maxPairs_(size_t(std::max<int64_t>(shape.maxPairs, 1))),
      keys_(keys),
      evicted_(evicted),
      round_(shape.horizon, shape.bucket) {
  // The tables are sized for the key cap up front (address space only until
  // keys arrive), so that a burst of new keys, as at start under full
  // traffic, never stops the ingest thread to move a grown table. The
  // position tables hold up to twice the cap: the live keys, and the keys
  // the cap dropped that an open round has yet to take (under churn, the
  // first round after the cap is reached).
  const size_t n = size_t(std::clamp<int64_t>(shape.maxKeys, 1, kReserveKeys));
  hot_.reserve(2 * n);
  cold_.reserve(2 * n);
  intervals_.reserve(2 * n);
  hashes_.reserve(2 * n);
  live_.reserve(2 * n);
  round_.reserve(2 * n);
  free_.reserve(2 * n);
  order_.reserve(2 * n);
  index_.reserve(n);
}

std::unique_ptr<KeyTable> NewKeyTable(const TableShape& shape, std::atomic<int64_t>& keys,
                                      std::atomic<uint64_t>& evicted) {
  // A key holds up to slots + 1 positions (one of them dead, see Cold).
  if (shape.slots < Bits32::kMaxSlots) {
    return std::make_unique<SlotKeyTable<Bits32>>(shape, keys, evicted);
  }
  if (shape.slots < Bits64::kMaxSlots) {
    return std::make_unique<SlotKeyTable<Bits64>>(shape, keys, evicted);
  }
  return std::make_unique<SlotKeyTable<ListSlots>>(shape, keys, evicted);
}

}  // namespace velmora::window::internal
