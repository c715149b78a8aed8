// The bridge: the desired set held, its routes in BIRD, and its state on disk.
//
// Files in the state directory:
//   announcements.json   the set last accepted, as received (written atomically)
//   bird.conf            BIRD's configuration, written at start
//   routes/*.inc         the routes of the four static protocols
//   candidate/           the same for a set being checked
//   bird.ctl, bird.pid   BIRD's control socket and PID file
//
// Prepare, at start, writes BIRD's files from the set last accepted (it must
// still pass the policy, else nothing is announced), before BIRD runs. Apply
// takes a new set: it is read and held against the policy, and refused whole
// on the first problem, with nothing changed. Otherwise, when it makes the
// same routes as the set held nothing is reconfigured; when it differs its
// routes are written as candidate files and checked by BIRD, then the live
// include files are replaced one by one (write and rename) and BIRD
// reconfigures, which adds and withdraws the difference and leaves the
// sessions and the other routes alone. The routes BIRD then holds are counted
// against the plan, and the set is saved. After a BIRD failure the next set
// is applied even when it matches the one held.
//
// Every accepted set and every refusal is logged with its counts. Apply calls
// are serialised by a lock; the readers may run beside them. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "announcement.h"
#include "base/error.h"
#include "bird_conf.h"
#include "bird_control.h"
#include "bridge_config.h"
#include "bridge_metrics.h"
#include "routes.h"

namespace velmora::bgp {

// BIRD refused or failed a change; the routes held before may still stand.
inline constexpr Sentinel kBirdFailed{"bird failed"};

// The files of a state directory.
struct StatePaths {
  explicit StatePaths(std::string dir);  // an absolute path

  std::string Dir;
  std::string StateFile() const { return Dir + "/announcements.json"; }
  std::string BirdConf() const { return Dir + "/bird.conf"; }
  std::string RoutesDir() const { return Dir + "/routes"; }
  std::string CandidateDir() const { return Dir + "/candidate"; }
  std::string CandidateConf() const { return CandidateDir() + "/bird.conf"; }
  std::string Socket() const { return Dir + "/bird.ctl"; }
  std::string PidFile() const { return Dir + "/bird.pid"; }
};

// Writes data to path through a temporary file in the same folder, flushed
// to disk and renamed over path. Fails with "write <path>: <reason>".
Status WriteFileAtomically(const std::string& path, std::string_view data);

// The reason label of a refusal (metrics): malformed, kind, prefix, length,
// limit; "" for an error that is not a refusal.
std::string_view RefusalReason(const Error& e);

// What Apply did with a set it took.
struct ApplyResult {
  bool Changed = false;  // BIRD was reconfigured
  size_t Announcements = 0;
  size_t Routes = 0;
  size_t Added = 0;
  size_t Withdrawn = 0;
};

// Options of the BIRD requests.
struct BridgeTimeouts {
  Duration Configure = std::chrono::seconds(30);
  Duration Show = std::chrono::seconds(5);
  Duration Verify = std::chrono::seconds(5);  // how long the routes may take to appear
};

class Bridge {
 public:
  // cfg and metrics must outlive the bridge; paths.Dir is the absolute
  // state directory.
  Bridge(const BridgeConfig& cfg, StatePaths paths, BridgeMetrics& metrics,
         BridgeTimeouts timeouts = {});

  // Creates the state directory's folders and writes BIRD's files for the set
  // last accepted. A saved set that no longer reads or passes the policy is
  // logged and replaced by the empty set. Fails when files cannot be written.
  Status Prepare();

  // Checks that BIRD holds the routes of the set held (after start).
  Status Verify();

  // Takes a request body. Errors: the refusals of ParseAnnouncements and
  // CheckPolicy, kBirdFailed, or a failure to save the state.
  Result<ApplyResult> Apply(std::string_view body);

  // The set held, as JSON.
  std::string HeldJSON() const;
  size_t RoutesHeld() const;

  const BirdControl& Control() const { return control_; }
  const StatePaths& Paths() const { return paths_; }

 private:
  Status writeIncludes(const std::string& dir, const RoutePlan& plan);
  Status verifyLocked(const RoutePlan& plan);
  // Takes set as the set held, with its routes (mu_ held).
  void holdLocked(std::vector<Announcement> set, RoutePlan plan);
  // Counts and logs a BIRD failure and marks BIRD's routes unknown.
  Error birdError(const Error& e);

  const BridgeConfig& cfg_;
  const StatePaths paths_;
  BridgeMetrics& metrics_;
  const BridgeTimeouts timeouts_;
  const Policy policy_;
  BirdControl control_;

  mutable std::mutex mu_;           // serialises Apply; guards the members below
  std::vector<Announcement> held_;  // the set last accepted
  RoutePlan plan_;                  // its routes
  bool dirty_ = false;              // BIRD may not hold plan_
  // plan_.Size(), read without the lock (an Apply may hold it while BIRD works).
  std::atomic<size_t> routesHeld_ = 0;
};

}  // namespace velmora::bgp
