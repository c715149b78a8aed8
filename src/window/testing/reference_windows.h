// ReferenceWindows: the window algorithm written out plainly, one set per
// bucket, for tests that compare Windows against it. Slow and memory-hungry by
// design; never used outside tests.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "window/flow_sample.h"
#include "window/windows.h"

namespace velmora::window::testing {

class ReferenceWindows {
 public:
  ReferenceWindows(int64_t horizon, int64_t bucket, int64_t maxKeys)
      : horizon_(horizon), bucket_(bucket), maxKeys_(maxKeys) {
    slots_ = std::max<int64_t>(1, horizon / bucket);
  }

  int64_t Slots() const { return slots_; }

  void Add(int64_t now, const std::string& key, groups::Meta meta, const FlowSample& f, Side side) {
    AddPart(now, key, meta, f, side, IsTiny(f));
  }

  // One part of a flow spread over several buckets (see spread.h): counted
  // like a flow, with the tiny flow only when tiny.
  void AddPart(int64_t now, const std::string& key, groups::Meta meta, const FlowSample& f,
               Side side, bool tiny) {
    const IpAddr& own = side == SideSrc ? f.Src : f.Dst;
    const IpAddr& cp = side == SideSrc ? f.Dst : f.Src;
    const uint16_t sig = side == SideSrc ? f.DPort : f.SPort;
    if (!own.IsValid() || Drops(key, now)) return;
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      if (int64_t(keys_.size()) >= maxKeys_) evictOldest();
      it = keys_.emplace(key, State{}).first;
      it->second.buckets.resize(size_t(slots_));
      order_.push_back(key);
    }
    State& st = it->second;
    st.lastSeen = now;
    st.meta = meta;
    st.lastAddr = own;
    Bucket& b = slotFor(st, now);
    if (cp.IsValid()) {
      b.cps.insert(cp);
      b.cpsBySig[sig].insert(cp);
      b.bytesBySig[sig] += f.Bytes;
    }
    if (side == SideDst && f.Dst.IsValid()) b.bytesBySvc[f.DPort] += f.Bytes;
    if (tiny) ++b.tinyFlows;
    b.pkts += f.Pkts;
    b.bytes += f.Bytes;
  }

  KeyStats Snapshot(int64_t now, const std::string& key) const {
    KeyStats out;
    auto it = keys_.find(key);
    if (it == keys_.end()) return out;
    const State& st = it->second;
    out.Kind = st.meta.kind;
    out.Source = st.meta.source;
    out.RepAddr = st.lastAddr;
    const int64_t cutoff = now - horizon_;
    absl::flat_hash_set<IpAddr> cps;
    absl::flat_hash_map<uint16_t, absl::flat_hash_set<IpAddr>> bySig;
    for (const auto& entry : st.buckets) {
      if (!entry) continue;
      const Bucket& b = *entry;
      if (b.start < cutoff || b.start > now) continue;
      cps.insert(b.cps.begin(), b.cps.end());
      for (const auto& [p, set] : b.cpsBySig) bySig[p].insert(set.begin(), set.end());
      for (const auto& [p, n] : b.bytesBySig) out.BytesBySig.add(p, n);
      for (const auto& [p, n] : b.bytesBySvc) out.BytesBySvc.add(p, n);
      out.TinyFlows += b.tinyFlows;
      out.Pkts += b.pkts;
      out.Bytes += b.bytes;
    }
    out.DistinctCP = int64_t(cps.size());
    for (const auto& [p, set] : bySig) out.DistinctCPBySig.add(p, int64_t(set.size()));
    return out;
  }

  std::vector<std::string> ActiveKeys(int64_t now) const {
    std::vector<std::string> out;
    for (const auto& [k, st] : keys_) {
      if (st.lastSeen >= now - horizon_) out.push_back(k);
    }
    return out;
  }

  // The arrival time of the key's latest flow, if the key is held.
  std::optional<int64_t> LastSeen(const std::string& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second.lastSeen;
  }

  // The key an Add of key would drop for the cap, if any.
  std::optional<std::string> WouldEvict(const std::string& key) const {
    if (keys_.contains(key) || int64_t(keys_.size()) < maxKeys_) return std::nullopt;
    return oldest();
  }

  int64_t BucketOf(int64_t t) const { return floorDiv(t, bucket_); }

  // True when a flow of key at t is dropped: it lies a whole ring or more
  // before the latest bucket the key holds.
  bool Drops(const std::string& key, int64_t t) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    std::optional<int64_t> newest;
    for (const auto& entry : it->second.buckets) {
      if (entry && (!newest || entry->start > *newest)) newest = entry->start;
    }
    return newest && BucketOf(t) <= BucketOf(*newest) - slots_;
  }

  // The start of the bucket that a flow of key at t would replace (its ring
  // entry holds another interval), if any.
  std::optional<int64_t> ReplacedStart(const std::string& key, int64_t t) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    const int64_t n = floorDiv(t, bucket_);
    const auto& entry = it->second.buckets[size_t(((n % slots_) + slots_) % slots_)];
    if (entry && entry->start != n * bucket_) return entry->start;
    return std::nullopt;
  }

  // Drops every key pred holds true for; returns how many.
  template <class Pred>
  int64_t Forget(Pred pred) {
    int64_t n = 0;
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (pred(it->first)) {
        std::erase(order_, it->first);
        it = keys_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  int64_t Keys() const { return int64_t(keys_.size()); }
  uint64_t Evicted() const { return evicted_; }

 private:
  struct Bucket {
    int64_t start = 0;
    absl::flat_hash_set<IpAddr> cps;
    absl::flat_hash_map<uint16_t, absl::flat_hash_set<IpAddr>> cpsBySig;
    absl::flat_hash_map<uint16_t, uint64_t> bytesBySig;
    absl::flat_hash_map<uint16_t, uint64_t> bytesBySvc;
    int64_t tinyFlows = 0;
    uint64_t pkts = 0;
    uint64_t bytes = 0;
  };
  struct State {
    std::vector<std::optional<Bucket>> buckets;
    int64_t lastSeen = 0;
    groups::Meta meta;
    IpAddr lastAddr;
  };

  static int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
  }

  Bucket& slotFor(State& st, int64_t now) {
    int64_t n = floorDiv(now, bucket_);
    int64_t index = ((n % slots_) + slots_) % slots_;
    int64_t start = n * bucket_;
    auto& entry = st.buckets[size_t(index)];
    if (!entry || entry->start != start) {
      entry.emplace();
      entry->start = start;
    }
    return *entry;
  }

  // The key with the earliest lastSeen (the first in insertion order on a
  // tie).
  std::optional<std::string> oldest() const {
    std::optional<std::string> victim;
    int64_t earliest = 0;
    for (const std::string& k : order_) {
      auto it = keys_.find(k);
      if (it == keys_.end()) continue;
      if (!victim || it->second.lastSeen < earliest) {
        victim = k;
        earliest = it->second.lastSeen;
      }
    }
    return victim;
  }

  void evictOldest() {
    const std::optional<std::string> victim = oldest();
    if (!victim) return;
    keys_.erase(*victim);
    std::erase(order_, *victim);
    ++evicted_;
  }

  int64_t horizon_, bucket_, slots_, maxKeys_;
  std::map<std::string, State> keys_;
  std::vector<std::string> order_;  // insertion order, the scan order of evictOldest
  uint64_t evicted_ = 0;
};

}  // namespace velmora::window::testing
