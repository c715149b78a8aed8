// Ownership: which partitions this analyzer owns, and whether it leads.
//
// Every analyzer of a cluster runs one Ownership over the cluster's lease
// table (lease_table.h). Keys of the table:
//
//   instance        the instance every node puts into its commands; the
//                   first analyzer writes it, the others must match it
//   member.<node>   one per live analyzer, renewed by it
//   part.<p>        the owner of partition p
//   leader          the analyzer that runs the response work
//
// Round, once a second, renews what this node holds (a lease whose renewal
// is refused is dropped at once; one that cannot be renewed for most of the
// lease time is dropped before it can run out on the servers), counts the
// live members and aims at an even share: every node between
// lo = floor(P / members) and hi = ceil(P / members) partitions. A node takes
// free partitions up to lo, and up to hi when no other member is below lo (or
// the partition stayed free for a whole round); it gives up partitions above
// hi a few per round, and one at hi when another member is below lo and none
// is free. Nodes prefer partitions from an offset derived from their name,
// so that analyzers joining together do not race for the same ones, and give
// up the ones farthest from it. A partition given up leaves the published
// set before its lease is released, and the lease is deleted, not left to
// run out. The leader lease is taken whenever it is free.
//
// A node whose lease ran out (it stopped for longer than the lease time)
// finds its renewal refused and drops the partition; the new owner took it by
// then. A node that was killed loses its leases on the servers within the
// lease time; the others take its partitions at their next rounds.
//
// Every change of the owned partitions or of the leadership is logged (INFO).
//
// Thread-safety: Join, Round, Run and ReleaseAll on one thread (the ownership
// task); Owned, Leader, OwnedCount and Node from any thread. No lock is held
// across a request to the servers: readers of Owned take only the short
// lock of Published::Set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/published.h"
#include "cluster/lease_table.h"
#include "cluster/partition_set.h"

namespace velmora::cluster {

// The cluster's nodes put different instances into their commands.
inline constexpr Sentinel kInstanceMismatch{"cluster instance mismatch"};
// Another live analyzer has this node's name.
inline constexpr Sentinel kNodeNameInUse{"node name in use"};

// How long a lease lasts without renewal, and how often rounds run.
inline constexpr Duration kLeaseTime = std::chrono::seconds(6);
inline constexpr Duration kRoundInterval = std::chrono::seconds(1);

// The lease bucket of a stream: "<stream>_LEASES".
std::string LeaseBucket(std::string_view stream);
// The lease key of partition p: "part.<p>".
std::string PartitionLease(uint32_t p);
// The membership key of node: "member.<node>".
std::string MemberLease(std::string_view node);
inline constexpr std::string_view kLeaderLease = "leader";
inline constexpr std::string_view kInstanceKey = "instance";

// For a change of the owned set from before to now: whether a key's
// partition was taken (owned now, not before, or taken again since), or given
// up (the reverse).
// The filters of the tracker's Resume and Forget; they keep copies of the sets.
std::function<bool(std::string_view key)> TakenKeys(const PartitionSet& before,
                                                    const PartitionSet& now);
std::function<bool(std::string_view key)> GivenUpKeys(const PartitionSet& before,
                                                      const PartitionSet& now);

class Ownership {
 public:
  struct Options {
    uint32_t Partitions = 64;         // the stream's partition count (at least 1)
    Duration Lease = kLeaseTime;      // the lease bucket's lease time
    Duration Round = kRoundInterval;  // Run's interval
    int GiveUpPerRound = 4;           // partitions above the share given up per round
  };

  // Joins the cluster as leases->Node(). Writes instance under "instance"
  // when absent, else fails with kInstanceMismatch when it differs (naming
  // both). Takes "member.<node>"; while another holds it, tries again until
  // the lease time (and a round) has passed, so that a killed node that
  // restarts at once finds its old lease gone, then fails with
  // kNodeNameInUse. kCanceled when stop is requested meanwhile. Owns nothing
  // until the first Round.
  static Result<std::unique_ptr<Ownership>> Join(std::stop_token stop,
                                                 std::unique_ptr<LeaseTable> leases,
                                                 std::string instance, Options opts);
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;
  // Lets nothing go: the leases run out as after a crash. ReleaseAll first
  // for an orderly stop.
  ~Ownership();

  // One round (see the top of this file). Fails when the servers could not
  // be reached or refused a request; what was settled before stays settled,
  // and the next round tries again.
  Status Round();
  // Rounds every opts.Round until stop is requested, then ReleaseAll. Logs
  // a failed round (once until the rounds succeed again, or fail otherwise).
  void Run(std::stop_token stop);
  // Gives up everything at once for an orderly stop: the published set
  // empties and Leader turns false first, then every lease is deleted.
  // Returns the first failure; the leases that could not be deleted run out.
  Status ReleaseAll();

  // The partitions owned now; replaced as a whole on every change.
  const Published<PartitionSet>& Owned() const { return owned_; }
  // The number of partitions owned (velmora_cluster_partitions_owned).
  int64_t OwnedCount() const { return ownedCount_.load(std::memory_order_relaxed); }
  // True while this node holds the leader lease (velmora_cluster_leader).
  bool Leader() const { return leader_.load(std::memory_order_acquire); }
  const std::string& Node() const { return leases_->Node(); }

 private:
  using clock = std::chrono::steady_clock;

  Ownership(std::unique_ptr<LeaseTable> leases, std::string instance, Options opts);

  // Renews key; false when it is no longer held (refused, or unrenewed for
  // too long). unreachable turns true on the first failed request, after
  // which no more requests are sent this round.
  bool renew(const std::string& key, bool& unreachable, Status& err);
  // Takes key when free; a failed request sets unreachable.
  bool take(const std::string& key, bool& unreachable, Status& err);
  // The partition with rank r in this node's order of preference.
  uint32_t preferred(uint32_t r) const { return (offset_ + r) % opts_.Partitions; }
  uint32_t rank(uint32_t p) const { return (p + opts_.Partitions - offset_) % opts_.Partitions; }
  // Publishes held_ when it differs from the set published last.
  void publish();

  std::unique_ptr<LeaseTable> leases_;
  std::string instance_;
  Options opts_;
  uint32_t offset_;
  Duration keepFor_;  // how long a lease is trusted without a renewal
  std::string member_;
  std::map<std::string, clock::time_point> renewedAt_;  // held keys: when last confirmed
  std::set<uint32_t> held_;                             // partitions held
  std::set<uint32_t> freeBefore_;                       // free at the last round
  std::set<uint32_t> shown_;                            // published last (at first: none)
  std::map<uint32_t, uint64_t> takeOf_;  // held partitions: the taking they are held by
  uint64_t takes_ = 0;                   // partitions taken so far
  uint64_t takesShown_ = 0;              // takes_ when last published

  Published<PartitionSet> owned_;
  std::atomic<int64_t> ownedCount_{0};
  std::atomic<bool> leader_{false};
};

}  // namespace velmora::cluster
