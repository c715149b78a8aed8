// The response orchestrator: turns attack transitions into mitigations,
// climbs each attack's ladder of rungs, withdraws them after the attack ended,
// and keeps the signalling service's desired set in line with the database.
//
// Three kinds of threads call in: the pipeline's tick task (HandleTransition),
// the reconcile task (Reconcile) and the admin API's request threads (List,
// Approve, Reject). One mutex serialises everything that changes mitigations
// (HandleTransition, Reconcile, Approve, Reject, SetHooks, SetChangeHook), including their
// database calls, policy commands and pushes; List reads without it. Hooks are
// called with the mutex held and must not call back into the orchestrator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "seams/transition.h"
#include "base/error.h"
#include "config/respond.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "enact/enactor.h"
#include "respond/announcement.h"
#include "respond/approvals.h"
#include "respond/match.h"
#include "respond/mitigation_store.h"
#include "seams/responder.h"
#include "store/store.h"

namespace velmora::respond {

// Mitigation states as stored.
inline constexpr std::string_view kProposed = "proposed";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kWithdrawn = "withdrawn";
inline constexpr std::string_view kRejected = "rejected";

// Callbacks for the metrics; an empty function is not called.
struct OrchestratorHooks {
  // A mitigation row was created or changed state: (state, rung).
  std::function<void(std::string_view state, std::string_view rung)> OnMitigation{};
  // A failure counted as a respond error.
  std::function<void()> OnReconcileError{};
};

// A mitigation row that was created or changed state, for the notifier. The
// views are valid only for the call.
struct MitigationChange {
  int64_t ID = 0;
  int64_t AttackID = 0;
  std::string_view Class{};
  std::string_view Rung{};
  std::string_view State{};   // kProposed, kActive, kWithdrawn or kRejected
  std::string_view Gate{};    // "auto" or "approve"; "" when not known
  std::string_view Note{};    // the operator's or the orchestrator's note; "" when none
  std::string_view Effect{};  // what the rung does while active, in words (ApprovalText)
  // The rung's match; null when the stored match could not be read.
  const respond::Match* Match = nullptr;
};

// The announcement client (SontrelClient in the daemon).
class Signal {
 public:
  virtual ~Signal() = default;
  // Replaces the service's whole desired set with list (possibly empty).
  virtual Status PutAnnouncements(std::stop_token stop, std::span<const Announcement> list) = 0;
};

class Orchestrator;

// The orchestrator the daemon runs; see the constructor.
std::unique_ptr<Orchestrator> NewOrchestrator(config::RespondConfig cfg, MitigationStore& store,
                                              enact::Enactor& policy, Signal* signal,
                                              std::string instance);

class Orchestrator final : public seams::Responder, public Approvals {
 public:
  // store and policy are not owned and must outlive the orchestrator; signal may be null
  // (no signalling service: nothing is announced). No hooks until SetHooks.
  Orchestrator(config::RespondConfig cfg, MitigationStore& store, enact::Enactor& policy,
               Signal* signal, std::string instance);

  void SetHooks(OrchestratorHooks hooks);
  // Sets the callback told of every mitigation row created or changed, after
  // OnMitigation; like the hooks it is called with the mutex held, must not
  // block and must not call back into the orchestrator.
  void SetChangeHook(std::function<void(const MitigationChange&)> onChange);

  // Takes new templates, gates, timers and dry-run setting (a reload); the
  // mitigations in flight keep their rows and go on under the new settings
  // from the next transition or reconciliation. Whether the response is
  // enabled, the admin address and the signalling client stay as built.
  // Waits for the operation in flight.
  void Reconfigure(config::RespondConfig cfg);

  // Engages the first rung on "start", climbs on "escalation", ignores "end".
  // Never fails; problems are logged (and counted through the hooks).
  void HandleTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                        const enact::Scope& scope, const detect::Evidence* evidence) override;

  // One reconciliation at now: withdraw after the linger, climb by time after
  // the hold-down, re-assert active "bng-acl" rungs, push the desired set.
  // Does nothing once stop is requested.
  void Reconcile(std::stop_token stop, Time now);

  // The rows now "proposed", waiting for an operator: counted from the
  // database by CountPending and at every reconciliation, and kept up to
  // date by every change the orchestrator makes. Any thread, no lock, no
  // query.
  int64_t PendingCount() const { return pending_.load(std::memory_order_relaxed); }
  // Counts the pending rows from the database (the daemon calls it once at
  // start, before the first reconciliation). Errors: the store's.
  Status CountPending(std::stop_token stop);

  Result<std::vector<ListedMitigation>> List(std::stop_token stop, std::string_view state) override;
  Status Approve(std::stop_token stop, Time now, int64_t id, std::string_view note) override;
  Status Reject(std::stop_token stop, Time now, int64_t id, std::string_view note) override;

 private:
  // Engages one rung for the attack (the gate rules, the row, the log line,
  // the hook; for an active rung its command and a push). Gives the new
  // mitigation id, or 0 when the attack has the rung already or the insert
  // failed.
  int64_t engage(std::stop_token stop, int64_t attackID, std::string_view cls, double thresholdBps,
                 const config::RungSpec& step, const Match& match, bool matchSigned,
                 const enact::Scope& scope, Time now);
  // Engages the first rung of ladder the attack has not had yet; at most one.
  void escalate(std::stop_token stop, int64_t attackID, std::string_view cls, double thresholdBps,
                const std::vector<config::RungSpec>& ladder, const Match& match, bool matchSigned,
                const enact::Scope& scope, Time now);
  // Sends the mitigate command with op for a "bng-acl" rung unless dry run;
  // does nothing for the other rungs. False when a command was due and did
  // not reach the policy service (logged, and counted when it was sent).
  bool enactRow(std::stop_token stop, int64_t attackID, std::string_view cls, std::string_view rung,
                const Match& match, const enact::Scope& scope, std::string_view op, Time now);
  // The id of the attack's live row for rung; "no live row for attack <id>
  // rung <rung>" when there is none, or the store's error.
  Result<int64_t> rowFor(std::stop_token stop, int64_t attackID, std::string_view rung);
  // Ends a live row of an ended attack: "proposed" becomes "rejected",
  // "active" becomes "withdrawn" (a "bng-acl" rung's withdraw command first;
  // when it fails, the row stays active until a later run delivers it).
  void withdraw(std::stop_token stop, Time now, const store::MitigationRow& row);
  // Sends the whole desired set, built from the database's active rows, to
  // the signalling service (nothing with dry run or without a client).
  void pushAnnouncements(std::stop_token stop);
  void reconcileError();
  void changed(const MitigationChange& c) {
    if (onChange_) onChange_(c);
  }
  // changed() for a stored row that moved to state with note.
  void notifyChange(const store::MitigationRow& row, std::string_view state, std::string_view note);
  void countPending(const std::vector<store::MitigationRow>& live);
  // An operator's decision on a "proposed" row: the row moved to state (with
  // the note) and the hook called; gives the row as it was.
  Result<store::MitigationRow> decide(std::stop_token stop, Time now, int64_t id,
                                      std::string_view state, std::string_view note);

  const bool enabled_;         // cfg_.Enabled as built; read without the lock
  config::RespondConfig cfg_;  // guarded by mu_
  MitigationStore& store_;
  enact::Enactor& policy_;
  Signal* signal_;
  std::string instance_;
  OrchestratorHooks hooks_;
  std::function<void(const MitigationChange&)> onChange_;
  std::mutex mu_;
  std::atomic<int64_t> pending_{0};
};

}  // namespace velmora::respond
