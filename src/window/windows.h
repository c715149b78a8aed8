// Per-key sliding windows.
//
// A Windows value keeps, for every key, the recent traffic of that key in a
// ring of fixed-length time buckets and answers what the key did during the
// last horizon with a KeyStats snapshot: the distinct counterparts (overall and
// per signature port), the bytes per signature port and per service port, the
// tiny flows and the packet and byte totals. The number of keys is capped; a
// new key at the cap first drops the key seen least recently.
//
// Buckets: the ring has slots() = horizon / bucket length entries (at least
// one). A flow at time t lands in ring entry (t / bucket) mod slots(), whose
// bucket starts at t rounded down to the bucket length; an entry holding an
// earlier bucket is emptied and reused. Times need not grow: flows of several
// sources interleave, and a replay starts in the past. A flow a whole ring or
// more before the latest bucket its key has had is dropped (it would count in
// no snapshot that bucket counts in), so it never empties a later bucket. A snapshot at `now`
// merges the buckets whose start lies in [now - horizon, now]; stale buckets that were not yet
// reused are ignored by their start.
//
// The horizon is normally a multiple of the bucket length (300 s or 60 s over
// 10 s buckets); the configuration refuses a horizon shorter than one bucket.
// Should one reach the window anyway, the ring still has one entry, and a
// snapshot includes that bucket only while its start is within the horizon. A
// bucket length below 1 ns is taken as 1 ns.
//
// Storage: the counterparts of a key are kept once per (counterpart, port)
// with the set of ring entries in which they were seen, rather than once per
// bucket, and keys are held in a dense table; the snapshots are identical to
// those of plain per-bucket sets.
//
// Add queues each flow for a few more Add calls (sixteen flows at most) while
// the memory the flow will touch is prefetched, so that the cache misses of
// consecutive flows overlap. Snapshot and ActiveKeys first apply every queued
// flow, so what they report is exactly what unqueued adds would give. Only
// Keys() and Evicted() may trail the last few adds; Flush applies the queue
// at once (for example when the flow queue runs dry).
//
// A tick's snapshots can be taken in slices: BeginSnapshots(now) notes the
// keys active at now, each ContinueSnapshots call takes the snapshots of a few
// of them, and Adds may run in between. Each snapshot is Snapshot(now, key) at
// the moment the key is taken: flows that arrived since BeginSnapshots count
// when they fell into the bucket the key was in. A key not yet taken is taken
// before a flow moves it to another bucket or the cap drops it, so a bucket
// the round includes is never emptied under it. SnapshotActive takes a whole
// round at once.
//
// Thread-safety: Add, Flush, Snapshot, ActiveKeys and the snapshot rounds
// belong to one thread (the pipeline's run task) and take no lock. Keys() and
// Evicted() may be read from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "groups/key.h"
#include "window/flow_sample.h"
#include "window/key_stats.h"

namespace velmora::window {

// Arrival times of flows and the times of snapshots.
using Time = std::chrono::system_clock::time_point;

namespace internal {
class KeyTable;
}  // namespace internal

// The most (counterpart, signature port) pairs a key tracks by default.
inline constexpr int64_t kMaxPairsPerKey = int64_t{1} << 18;

class Windows {
 public:
  // An empty window store. maxKeys of 0 or less holds at most one key.
  // A key tracks at most maxPairs (counterpart, signature port) pairs at
  // once (at least one): a flow whose pair is new to a key that holds that
  // many still counts its packets, bytes, tiny flow and port bytes, but its
  // counterpart is not counted, until emptied positions make room (a
  // destination flooded from spoofed sources would otherwise hold one pair
  // per flow for the whole horizon, without bound).
  Windows(Duration horizon, Duration bucketDur, int64_t maxKeys,
          int64_t maxPairs = kMaxPairsPerKey);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  Duration Horizon() const { return horizon_; }
  // The ring length: horizon / bucket length rounded down, at least 1.
  int64_t slots() const { return slots_; }

  // Counts one flow under key at arrival time now. A flow whose own address
  // is unset is ignored; one whose counterpart is unset counts packets, bytes
  // and tiny flows (and, on SideDst, its service port) only. Packets and
  // bytes (totals and per port) are counted multiplied by the flow's sampling
  // rate, saturating; a flow is tiny by its packets as exported.
  // A flow that lasted longer than one bucket (DurationMs) has its packets
  // and bytes, totals and per port, spread pro rata over the buckets of
  // [now - duration, now]; the share of a span longer than the horizon that
  // falls before it is left out (see spread.h). Its counterpart
  // counts in each of them, which leaves every snapshot's distinct counts as
  // they would be with the counterpart in the arrival's bucket alone, and
  // its tiny flow counts once, with the arrival.
  // The key text is copied; the view need not outlive the call.
  void Add(Time now, std::string_view key, groups::Meta meta, const FlowSample& flow, Side side);

  // Applies the queued flows now.
  void Flush();

  // Drops every key for which pred gives true (queued flows are applied
  // first) and returns how many: their state is gone, as if never added.
  // Not counted in Evicted. A key the open snapshot round has yet to take is
  // still taken by it, with its counts until now. Walks every key held.
  int64_t Forget(const std::function<bool(std::string_view)>& pred);

  // Prepares up to `most` more key positions ahead, for a store that drops
  // keys at its cap: the first round of snapshots under churn keeps the
  // dropped keys it has yet to take, so their successors need positions of
  // their own (up to the cap's worth). Made a few at a time ahead (the run
  // loop makes some after each batch) rather than when a flow needs one,
  // their memory is faulted in before the round, not all at its start. At
  // most as many as the keys dropped so far: nothing for a store that has
  // not dropped keys.
  void MakeSpares(size_t most);

  // The key's traffic over the horizon ending at now. A key without state
  // gives zero counts, empty maps, empty Kind and Source and an unset RepAddr.
  // The maps belong to the caller.
  KeyStats Snapshot(Time now, std::string_view key);

  // Every key whose latest flow arrived at or after now - horizon, in no
  // particular order.
  std::vector<groups::Key> ActiveKeys(Time now);

  // Every key of ActiveKeys(now) with its Snapshot(now, key), in no
  // particular order: one whole round (below). Snapshots of an earlier round
  // not yet taken come first.
  std::vector<KeyedStats> SnapshotActive(Time now);

  // Opens a round of snapshots at now over the keys of ActiveKeys(now). A
  // round still open is completed first; its snapshots stay to be taken.
  void BeginSnapshots(Time now);
  // Takes the snapshots of up to maxKeys more keys of the open round (keys
  // already taken early count too); true once the round is complete (also
  // when none is open).
  bool ContinueSnapshots(size_t maxKeys);
  // True while a round is open.
  bool SnapshotsPending() const;
  // Moves out the snapshots taken so far.
  std::vector<KeyedStats> TakeSnapshots();

  // The number of keys held (queued flows not yet counted). Safe from any
  // thread.
  int64_t Keys() const { return keys_.load(std::memory_order_relaxed); }
  // The number of keys dropped by the cap since start. Safe from any thread.
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  Duration horizon_;
  int64_t bucket_ = 1;  // nanoseconds
  int64_t slots_;
  std::unique_ptr<internal::KeyTable> table_;
  std::atomic<int64_t> keys_{0};
  std::atomic<uint64_t> evicted_{0};
};

std::unique_ptr<Windows> NewWindows(Duration horizon, Duration bucketDur, int64_t maxKeys,
                                    int64_t maxPairs = kMaxPairsPerKey);

// About the heap a key of ordinary traffic takes in its first seconds (its
// state, pair table, first buckets and index share, and its snapshot of a
// tick while the tick holds it; BM_KeyMemory): what a process that may start
// under full traffic faults in ahead per key the windows may hold.
inline constexpr size_t kYoungKeyBytes = 1024;

}  // namespace velmora::window
