#include "cluster/ownership.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/sleep.h"
#include "base/ticker.h"
#include "cluster/partition.h"

namespace velmora::cluster {

namespace {

constexpr std::string_view kPartPrefix = "part.";
constexpr std::string_view kMemberPrefix = "member.";

// The partition of a "part.<p>" key below partitions; nothing for other keys.
std::optional<uint32_t> partitionOfLease(std::string_view key, uint32_t partitions) {
  if (!key.starts_with(kPartPrefix)) return std::nullopt;
  key.remove_prefix(kPartPrefix.size());
  if (key.empty() || key.size() > 9) return std::nullopt;
  uint32_t p = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p >= partitions) return std::nullopt;
  return p;
}

void keepFirst(Status& first, const Error& e) {
  if (first) first = Fail(e);
}

}  // namespace

std::function<bool(std::string_view key)> TakenKeys(const PartitionSet& before,
                                                    const PartitionSet& now) {
  return [before, now](std::string_view key) {
    const uint32_t p = PartitionOf(key, now.Partitions);
    return now.Owns(p) && !now.SameTaking(before, p);
  };
}

std::function<bool(std::string_view key)> GivenUpKeys(const PartitionSet& before,
                                                      const PartitionSet& now) {
  return TakenKeys(now, before);
}

std::string LeaseBucket(std::string_view stream) { return fmt::format("{}_LEASES", stream); }
std::string PartitionLease(uint32_t p) { return fmt::format("{}{}", kPartPrefix, p); }
std::string MemberLease(std::string_view node) { return fmt::format("{}{}", kMemberPrefix, node); }

Ownership::Ownership(std::unique_ptr<LeaseTable> leases, std::string instance, Options opts)
    : leases_(std::move(leases)),
      instance_(std::move(instance)),
      opts_(opts),
      offset_(uint32_t(StableKeyHash(leases_->Node()) % opts_.Partitions)),
      keepFor_(opts_.Lease - std::min<Duration>(2 * opts_.Round, opts_.Lease / 2)),
      member_(MemberLease(leases_->Node())),
      owned_(std::make_shared<const PartitionSet>(PartitionSet{opts_.Partitions, {}})) {}

Ownership::~Ownership() = default;

Result<std::unique_ptr<Ownership>> Ownership::Join(std::stop_token stop,
                                                   std::unique_ptr<LeaseTable> leases,
                                                   std::string instance, Options opts) {
  opts.Partitions = std::max<uint32_t>(1, opts.Partitions);
  opts.GiveUpPerRound = std::max(1, opts.GiveUpPerRound);
  std::unique_ptr<Ownership> o(new Ownership(std::move(leases), std::move(instance), opts));
  LeaseTable& lt = *o->leases_;

  auto held = lt.Share(kInstanceKey, o->instance_);
  if (!held) return Fail(Error::Wrap("cluster instance", held.error()));
  if (*held != o->instance_) {
    return Fail(Error::WithDetail(
        kInstanceMismatch,
        fmt::format("this node's instance is {} but the cluster's nodes use {}; every node of "
                    "one cluster must use the same instance",
                    Quote(o->instance_), Quote(*held))));
  }

  // A node killed a moment ago may still hold the name: wait for its lease
  // to run out (the servers may expire it up to a round late).
  const auto deadline = clock::now() + opts.Lease + opts.Round;
  for (;;) {
    const auto t = clock::now();
    auto taken = lt.Acquire(o->member_);
    if (!taken) return Fail(Error::Wrap("cluster membership", taken.error()));
    if (*taken) {
      o->renewedAt_[o->member_] = t;
      break;
    }
    if (clock::now() >= deadline) {
      return Fail(Error::WithDetail(
          kNodeNameInUse, fmt::format("{} is held by another live analyzer of this cluster; "
                                      "give each node its own node name",
                                      Quote(lt.Node()))));
    }
    if (!SleepFor(stop, std::min<Duration>(opts.Round / 2, std::chrono::milliseconds(500)))) {
      return Fail(kCanceled);
    }
  }
  return o;
}

bool Ownership::renew(const std::string& key, bool& unreachable, Status& err) {
  auto it = renewedAt_.find(key);
  if (it == renewedAt_.end()) return false;
  if (!unreachable) {
    const auto t = clock::now();
    auto ok = leases_->Renew(key);
    if (ok && *ok) {
      it->second = t;
      return true;
    }
    if (ok) {  // refused: another node holds it now
      renewedAt_.erase(it);
      return false;
    }
    unreachable = true;
    keepFirst(err, ok.error());
  }
  // Not confirmed this round: trusted until shortly before it could run out
  // on the servers.
  if (clock::now() - it->second >= keepFor_) {
    leases_->Forget(key);
    renewedAt_.erase(it);
    return false;
  }
  return true;
}

bool Ownership::take(const std::string& key, bool& unreachable, Status& err) {
  const auto t = clock::now();
  auto ok = leases_->Acquire(key);
  if (!ok) {
    unreachable = true;
    keepFirst(err, ok.error());
    return false;
  }
  if (*ok) renewedAt_[key] = t;
  return *ok;
}

void Ownership::publish() {
  if (held_ == shown_ && takes_ == takesShown_) return;
  shown_ = held_;
  takesShown_ = takes_;
  auto set = std::make_shared<PartitionSet>();
  set->Partitions = opts_.Partitions;
  set->Owned.assign(held_.begin(), held_.end());
  for (const uint32_t p : held_) set->Takes.push_back(takeOf_[p]);
  ownedCount_.store(int64_t(held_.size()), std::memory_order_relaxed);
  owned_.Set(std::move(set));
}

Status Ownership::Round() {
  Status err;
  bool unreachable = false;
  const std::set<uint32_t> before = held_;
  const bool wasLeader = Leader();

  // What this node holds.
  if (!renew(member_, unreachable, err) && !unreachable) {
    // The membership ran out (this node stood still for a lease time):
    // take it again.
    if (!take(member_, unreachable, err) && !unreachable) {
      keepFirst(err,
                Error::WithDetail(kNodeNameInUse,
                                  fmt::format("{} was taken by another analyzer", Quote(Node()))));
    }
  }
  for (const uint32_t p : before) {
    if (!renew(PartitionLease(p), unreachable, err)) held_.erase(p);
  }
  if (wasLeader && !renew(std::string(kLeaderLease), unreachable, err)) {
    leader_.store(false, std::memory_order_release);
  }
  publish();  // the lost ones leave the set before anything else is asked

  // The others, and the share.
  std::map<std::string, std::string> all;
  if (!unreachable) {
    if (auto a = leases_->All()) {
      all = std::move(*a);
    } else {
      unreachable = true;
      keepFirst(err, a.error());
    }
  }
  std::vector<uint32_t> taken, givenUp;
  if (!unreachable) {
    // Keep the instance alive for nodes that join later.
    if (auto inst = leases_->Share(kInstanceKey, instance_); !inst) {
      keepFirst(err, inst.error());
    } else if (*inst != instance_) {
      keepFirst(err, Error::WithDetail(kInstanceMismatch,
                                       fmt::format("the cluster's nodes now use {}, this one {}",
                                                   Quote(*inst), Quote(instance_))));
    }

    const uint32_t P = opts_.Partitions;
    std::map<std::string, uint32_t> counts;  // by member, partitions held
    counts[Node()] = 0;
    for (const auto& [key, holder] : all) {
      if (key.starts_with(kMemberPrefix)) counts.try_emplace(key.substr(kMemberPrefix.size()), 0);
    }
    std::set<uint32_t> free;
    for (uint32_t p = 0; p < P; ++p) free.insert(p);
    for (const auto& [key, holder] : all) {
      if (auto p = partitionOfLease(key, P)) {
        free.erase(*p);
        if (auto it = counts.find(holder); it != counts.end() && holder != Node()) ++it->second;
      }
    }
    for (const uint32_t p : held_) free.erase(p);  // ours even when the listing missed it
    counts[Node()] = uint32_t(held_.size());

    const uint32_t members = uint32_t(counts.size());
    const uint32_t lo = P / members, hi = (P + members - 1) / members;
    bool othersBelowLo = false;
    for (const auto& [node, n] : counts) othersBelowLo |= node != Node() && n < lo;

    uint32_t mine = uint32_t(held_.size());
    uint32_t giveUp = 0;
    if (mine > hi) {
      giveUp = std::min<uint32_t>(mine - hi, uint32_t(opts_.GiveUpPerRound));
    } else if (mine == hi && hi > lo && free.empty() && othersBelowLo) {
      giveUp = 1;
    }
    if (giveUp > 0) {
      // The ones farthest from this node's offset; out of the published set
      // before their leases go.
      std::vector<uint32_t> order(held_.begin(), held_.end());
      std::sort(order.begin(), order.end(),
                [this](uint32_t a, uint32_t b) { return rank(a) > rank(b); });
      givenUp.assign(order.begin(), order.begin() + giveUp);
      for (const uint32_t p : givenUp) held_.erase(p);
      publish();
      for (const uint32_t p : givenUp) {
        const std::string key = PartitionLease(p);
        renewedAt_.erase(key);
        if (auto st = leases_->Release(key); !st) keepFirst(err, st.error());
      }
    } else {
      // Up to lo first; up to hi when no other member needs them, or the
      // partition has been left free for a round.
      const uint32_t target = othersBelowLo ? lo : hi;
      for (uint32_t r = 0; r < P && mine < hi && !unreachable; ++r) {
        const uint32_t p = preferred(r);
        if (!free.contains(p)) continue;
        if (mine >= target && !freeBefore_.contains(p)) continue;
        if (take(PartitionLease(p), unreachable, err)) {
          held_.insert(p);
          takeOf_[p] = ++takes_;
          free.erase(p);
          taken.push_back(p);
          ++mine;
        }
      }
    }
    freeBefore_ = std::move(free);

    if (!Leader() && !all.contains(std::string(kLeaderLease)) && !unreachable) {
      if (take(std::string(kLeaderLease), unreachable, err)) {
        leader_.store(true, std::memory_order_release);
      }
    }
  }

  publish();
  if (held_ != before) {
    std::vector<uint32_t> lost;
    for (const uint32_t p : before) {
      if (!held_.contains(p) && std::find(givenUp.begin(), givenUp.end(), p) == givenUp.end()) {
        lost.push_back(p);
      }
    }
    log::Info("cluster partitions owned", {{"node", Node()},
                                           {"owned", uint64_t(held_.size())},
                                           {"taken", fmt::format("{}", fmt::join(taken, ","))},
                                           {"given_up", fmt::format("{}", fmt::join(givenUp, ","))},
                                           {"lost", fmt::format("{}", fmt::join(lost, ","))}});
  }
  if (Leader() != wasLeader) {
    log::Info(Leader() ? "cluster leader taken" : "cluster leader lost", {{"node", Node()}});
  }
  return err;
}

void Ownership::Run(std::stop_token stop) {
  Ticker ticker(clock::now(), opts_.Round);
  std::optional<std::string> failing;  // the last failure's text while rounds fail
  while (!stop.stop_requested()) {
    if (auto st = Round(); !st) {
      if (failing != st.error().Message()) {
        log::Warn("cluster ownership round failed", {{"node", Node()}, log::Err(st.error())});
        failing = st.error().Message();
      }
    } else if (failing) {
      log::Info("cluster ownership rounds succeed again", {{"node", Node()}});
      failing.reset();
    }
    if (!SleepUntil(stop, ticker.Due())) break;
    ticker.Consume(clock::now());
  }
  if (auto st = ReleaseAll(); !st) {
    log::Warn("cluster leases not released; they run out",
              {{"node", Node()}, log::Err(st.error())});
  }
}

Status Ownership::ReleaseAll() {
  const bool hadAny = !held_.empty() || Leader();
  leader_.store(false, std::memory_order_release);
  std::vector<std::string> keys;
  for (const uint32_t p : held_) keys.push_back(PartitionLease(p));
  held_.clear();
  publish();
  if (renewedAt_.contains(std::string(kLeaderLease))) keys.emplace_back(kLeaderLease);
  if (renewedAt_.contains(member_)) keys.push_back(member_);
  renewedAt_.clear();
  freeBefore_.clear();
  Status err;
  for (const std::string& key : keys) {
    if (auto st = leases_->Release(key); !st) {
      // The servers cannot be reached (Release refuses nothing else): the
      // remaining leases run out on their own, and a stop must not wait a
      // request time for each of them.
      keepFirst(err, st.error());
      for (const std::string& rest : keys) leases_->Forget(rest);
      break;
    }
  }
  if (hadAny) log::Info("cluster partitions released", {{"node", Node()}});
  return err;
}

}  // namespace velmora::cluster
