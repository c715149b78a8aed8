// LeaseTable: who holds what in a cluster, with leases that run out.
//
// A partition is owned by at most one analyzer at a time, and one analyzer
// at a time runs the response work: each is a lease, a key in a JetStream
// key-value bucket whose entries expire after the lease time unless renewed.
// Taking a lease creates the key only when it does not exist (the holder's
// lease ran out, or it let go); renewing writes it again only at the
// revision this table last wrote (compare-and-set), so a lease that ran out
// and was taken by another node cannot be renewed by the old holder. A
// node that stops renewing loses its leases within the lease time, and
// another takes them.
//
// The bucket lives in the servers, so it needs no other store, and its
// expiry is the servers' clock, not the nodes'.
//
// Each request waits at most a sixth of the lease time for its answer (a
// context of its own, not the stream's), so that a holder that cannot reach
// the servers learns it well before its leases run out there.
//
// Used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cluster/jetstream.h"

struct __kvStore;

namespace velmora::cluster {

class LeaseTable {
 public:
  // Opens (creating when absent) bucket, whose entries live for lease.
  static Result<std::unique_ptr<LeaseTable>> Open(StreamConnection& conn, std::string_view bucket,
                                                  Duration lease, std::string node);
  LeaseTable(const LeaseTable&) = delete;
  LeaseTable& operator=(const LeaseTable&) = delete;
  ~LeaseTable();

  // Takes key for this node when no one holds it; true when taken.
  Result<bool> Acquire(std::string_view key);
  // Renews a lease this node holds; false when it was lost meanwhile.
  Result<bool> Renew(std::string_view key);
  // Lets key go, if this node holds it.
  Status Release(std::string_view key);
  // Whom key's lease belongs to now (nullopt: no one).
  Result<std::optional<std::string>> Holder(std::string_view key);
  // Every key held by anyone, with its holder, in key order (one pass over
  // the bucket).
  Result<std::map<std::string, std::string>> All();
  // Keeps alive a key that every node writes with the same value: writes
  // value when key is absent or already holds it, and gives the value key
  // holds afterwards (a different one: another node wrote it, and it is left
  // alone).
  Result<std::string> Share(std::string_view key, std::string_view value);
  // Stops renewing key without touching the bucket (the lease cannot be
  // reached and is left to run out).
  void Forget(std::string_view key);

  const std::string& Node() const { return node_; }
  // The keys this table believes it holds (renewed or taken last).
  std::vector<std::string> Held() const;

 private:
  LeaseTable(__jsCtx* js, __kvStore* kv, std::string node, int64_t waitMs)
      : js_(js), kv_(kv), node_(std::move(node)), waitMs_(waitMs) {}

  __jsCtx* js_;
  __kvStore* kv_;
  std::string node_;
  int64_t waitMs_;                                          // a request's wait
  std::map<std::string, uint64_t, std::less<>> revisions_;  // held keys
};

}  // namespace velmora::cluster
