/*
 * Decides which mitigation rungs an attack gets, records them as rows and carries the active ones
 * out. HandleTransition engages the first rung when an attack starts and the next free one on
 * later transitions; Reconcile repeats that after the hold-down, withdraws after the linger time
 * and sends the active state again; Approve and Reject settle proposed rows. The store is the
 * source of truth: a row is written first, then commands and announcements are derived from what
 * the store holds. These paths run under mu_, which also covers the configuration and the hooks.
 */
#include "respond/orchestrator.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace velmora::respond {
namespace {

constexpr std::string_view kAuto = "auto";
constexpr std::string_view kApprove = "approve";
constexpr std::string_view kBngAcl = "bng-acl";

// The match as a log attribute group: match.dst_prefix=... and the members
// that are not 0.
log::Attr matchAttr(const Match& m) {
  // The names are the JSON keys of the stored match, so a log line can be compared with the row
  // directly.
  log::Attrs a{{"dst_prefix", m.DstPrefix}};
  if (m.Proto != 0) a.emplace_back("proto", m.Proto);
  if (m.SrcPort != 0) a.emplace_back("src_port", m.SrcPort);
  if (m.DstPort != 0) a.emplace_back("dst_port", m.DstPort);
  if (m.TCPFlags != 0) a.emplace_back("tcp_flags", m.TCPFlags);
  return log::Group("match", std::move(a));
}

// The kind a rung is announced as, or "" for rungs that are not announced.
// The stored match of a row. The orchestrator wrote it, so it decodes; a row
// whose match does not (edited by hand) is logged and left alone by the
// caller.
std::optional<Match> storedMatch(const store::MitigationRow& row) {
  auto m = ParseMatch(row.Match);
  if (!m.has_value()) {
    log::Error("respond: unreadable mitigation match",
               {{"id", row.ID}, {"rung", row.Rung}, log::Err(m.error())});
    return std::nullopt;
  }
  return std::move(*m);
}

}  // namespace

Orchestrator::Orchestrator(config::RespondConfig cfg, MitigationStore& store,
                           enact::Enactor& policy, Signal* signal, std::string instance)
    : enabled_(cfg.Enabled),
      cfg_(std::move(cfg)),
      store_(store),
      policy_(policy),
      signal_(signal),
      instance_(std::move(instance)) {}

std::unique_ptr<Orchestrator> NewOrchestrator(config::RespondConfig cfg, MitigationStore& store,
                                              enact::Enactor& policy, Signal* signal,
                                              std::string instance) {
  return std::make_unique<Orchestrator>(std::move(cfg), store, policy, signal, std::move(instance));
}

void Orchestrator::SetHooks(OrchestratorHooks hooks) {
  // The hooks are called with mu_ held, so none is swapped out in the middle of a call. It also
  // means that a slow hook holds up transitions, reconciling and approvals.
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void Orchestrator::SetChangeHook(std::function<void(const MitigationChange&)> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

// Sets the counter from the rows themselves. Between such counts engage adds one for a new
// proposal, and decide and withdraw take one off; a recount in Reconcile corrects any drift from
// changes made elsewhere.
void Orchestrator::countPending(const std::vector<store::MitigationRow>& live) {
  const auto n = std::count_if(live.begin(), live.end(),
                               [](const store::MitigationRow& r) { return r.State == kProposed; });
  pending_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
}

Status Orchestrator::CountPending(std::stop_token stop) {
  // Load and store happen under the lock, so a proposal made in between cannot be overwritten by
  // an older count.
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const std::vector<store::MitigationRow> rows, store_.LiveMitigations(stop));
  countPending(rows);
  return {};
}

void Orchestrator::Reconfigure(config::RespondConfig cfg) {
  std::lock_guard lock(mu_);
  // Two settings survive a reload: Enabled, which has to go on matching enabled_, and the admin
  // listen address. The rest takes effect from the next call that takes mu_.
  cfg.Enabled = enabled_;
  cfg.AdminListen = cfg_.AdminListen;
  cfg_ = std::move(cfg);
}

void Orchestrator::reconcileError() {
  if (hooks_.OnReconcileError) hooks_.OnReconcileError();
}

void Orchestrator::HandleTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                                    const enact::Scope& scope, const detect::Evidence* evidence) {
  // The end of an attack changes nothing here; Reconcile withdraws the rows once the linger time
  // has passed.
  if (!enabled_ || tr.Kind == seams::TransitionKind::kEnd || !tr.Attack) return;
  std::lock_guard lock(mu_);
  const seams::Attack& a = *tr.Attack;
  std::vector<config::RungSpec> ladder;
  if (auto it = cfg_.Templates.find(a.Class); it != cfg_.Templates.end()) {
    ladder = CapForAsset(it->second, a.Response);
  }
  // No template for the class, or a "rate-limit-only" response that strips each rung, leaves
  // nothing to do. ladder.front() below also relies on this check.
  if (ladder.empty()) return;
  const std::string prefix = targetPrefix(scope);
  if (prefix.empty()) {
    log::Warn("respond: no enforceable target prefix; skipping",
              {{"key", a.Key}, {"class", a.Class}, {"scope_group", scope.Group}});
    return;
  }
  const uint16_t port = EvidenceFromFinding(a.Class, evidence);
  const BuiltMatch m = BuildMatch(a.Class, prefix, port);
  // A start tries the first rung alone. Any other kind that gets here walks the ladder for the
  // first rung the attack does not have yet.
  if (tr.Kind == seams::TransitionKind::kStart) {
    engage(stop, a.RowID, a.Class, a.StartThresholdBps, ladder.front(), m.Match, m.Signed, scope,
           now);
  } else {
    escalate(stop, a.RowID, a.Class, a.StartThresholdBps, ladder, m.Match, m.Signed, scope, now);
  }
}

void Orchestrator::escalate(std::stop_token stop, int64_t attackID, std::string_view cls,
                            double thresholdBps, const std::vector<config::RungSpec>& ladder,
                            const Match& match, bool matchSigned, const enact::Scope& scope,
                            Time now) {
  // Adds at most one rung per call, using engage's 0 for a rung that already has a row. With the
  // ladder flowspec-rate, flowspec, rtbh and a row for the first, the call inserts flowspec and
  // stops; rtbh waits for the next escalation. A rejected rung still has its row, so it is passed
  // over and not proposed again.
  for (const config::RungSpec& step : ladder) {
    if (engage(stop, attackID, cls, thresholdBps, step, match, matchSigned, scope, now) != 0) {
      return;
    }
  }
}

int64_t Orchestrator::engage(std::stop_token stop, int64_t attackID, std::string_view cls,
                             double thresholdBps, const config::RungSpec& step, const Match& match,
                             bool matchSigned, const enact::Scope& scope, Time now) {
  // A destination-wide discard would blackhole the customer ourselves: it
  // needs an operator. A destination block always does.
  std::string_view gate = step.Gate;
  // For example, "flowspec" with gate "auto" goes active for a SYN flood, whose match is signed,
  // but is only proposed for a volumetric attack, which is matched by prefix alone.
  // "flowspec-rate" is no discard rung and keeps "auto" in both cases.
  if (gate == kAuto && isDiscardRung(step.Rung) && !matchSigned) gate = kApprove;
  if (step.Rung == "dst-block") gate = kApprove;
  const std::string_view state = gate == kApprove ? kProposed : kActive;

  // Holds just the fields needed for the insert and for ApprovalText; the id and the state are not
  // filled in.
  store::MitigationRow row{.AttackID = attackID,
                           .Rung = step.Rung,
                           .Match = MatchJSON(match),
                           .Action = ActionJSON(actionFor(step.Rung, thresholdBps))};
  // The row comes before any command, because enactRow finds its mitigation id by looking the row
  // up. The gate stored is the effective one, after the two rules above, not the configured one.
  auto id = store_.InsertMitigation(stop, attackID, step.Rung, state, gate, row.Match, row.Action);
  if (!id.has_value()) {
    log::Error("respond: insert mitigation failed",
               {{"attack", attackID}, {"rung", step.Rung}, log::Err(id.error())});
    reconcileError();
    return 0;
  }
  // The attack already has this rung: nothing is logged, counted or sent a second time.
  if (*id == 0) return 0;
  log::Info(fmt::format("respond: mitigation {}", state), {{"id", *id},
                                                           {"attack", attackID},
                                                           {"class", cls},
                                                           {"rung", step.Rung},
                                                           {"gate", gate},
                                                           matchAttr(match),
                                                           {"dry_run", cfg_.DryRun}});
  if (state == kProposed) pending_.fetch_add(1, std::memory_order_relaxed);
  if (hooks_.OnMitigation) hooks_.OnMitigation(state, step.Rung);
  if (onChange_) {
    const std::string effect = ApprovalText(row);
    // The match is passed by address and belongs to the caller, so a receiver that wants it after
    // the call has to copy it.
    changed({.ID = *id,
             .AttackID = attackID,
             .Class = cls,
             .Rung = step.Rung,
             .State = state,
             .Gate = gate,
             .Effect = effect,
             .Match = &match});
  }
  // A proposed row stops here and has no effect on traffic until Approve.
  if (state == kActive) {
    enactRow(stop, attackID, cls, step.Rung, match, scope, "engage", now);
    pushAnnouncements(stop);
  }
  return *id;
}

// Sends a command for "bng-acl" rungs only; the others take effect through pushAnnouncements, if
// at all. True means that nothing stands in the way of going on, which includes a dry run and
// rungs without a command, so withdraw can close those rows.
bool Orchestrator::enactRow(std::stop_token stop, int64_t attackID, std::string_view cls,
                            std::string_view rung, const Match& match, const enact::Scope& scope,
                            std::string_view op, Time now) {
  if (rung != kBngAcl || cfg_.DryRun) return true;
  // Looks among live rows only, so a withdraw command has to be sent before the row's state
  // changes.
  auto id = rowFor(stop, attackID, rung);
  if (!id.has_value()) {
    log::Error("respond: row lookup for enact failed",
               {{"attack", attackID}, {"rung", rung}, log::Err(id.error())});
    return false;
  }
  enact::MitigateInfo info;
  info.MitigationID = *id;
  info.Rung = std::string(rung);
  info.Op = std::string(op);
  // Filled by position: the order of the members matters, and two swapped ports would still
  // compile.
  info.Match = enact::MitigateMatch{match.DstPrefix, match.Proto, match.SrcPort, match.DstPort,
                                    match.TCPFlags};
  const enact::Command cmd =
      enact::NewMitigateCommand(instance_, now, attackID, cls, info, 1.0, scope);
  if (auto res = policy_.Enact(stop, cmd); !res.has_value()) {
    log::Error("respond: mitigate-attack enact failed",
               {{"command", cmd.ID}, {"op", op}, log::Err(res.error())});
    reconcileError();
    return false;
  }
  return true;
}

Result<int64_t> Orchestrator::rowFor(std::stop_token stop, int64_t attackID,
                                     std::string_view rung) {
  // Proposed rows count as live too. There is at most one row per attack and rung, so the first
  // hit is the right one.
  ASSIGN_OR_RETURN(const std::vector<store::MitigationRow> rows, store_.LiveMitigations(stop));
  for (const store::MitigationRow& r : rows) {
    if (r.AttackID == attackID && r.Rung == rung) return r.ID;
  }
  return Failf("no live row for attack {} rung {}", attackID, rung);
}

// Runs in two passes: first it withdraws or escalates attack by attack, then it reloads the rows
// and sends the resulting state. A command or push that failed earlier is made up for by a later
// run without any record of the failure.
void Orchestrator::Reconcile(std::stop_token stop, Time now) {
  // A run that falls due as the daemon stops would only fail and log.
  if (!enabled_ || stop.stop_requested()) return;
  std::lock_guard lock(mu_);
  auto rows = store_.LiveMitigations(stop);
  if (!rows.has_value()) {
    log::Error("respond: reconcile load failed", {log::Err(rows.error())});
    reconcileError();
    return;
  }
  countPending(*rows);
  // The rows of each attack, in ascending mitigation id as loaded.
  std::map<int64_t, std::vector<const store::MitigationRow*>> byAttack;
  for (const store::MitigationRow& r : *rows) byAttack[r.AttackID].push_back(&r);

  for (const auto& [attackID, group] : byAttack) {
    // Rows of one attack carry the same attack data, so the first one can speak for the group.
    const store::MitigationRow& first = *group.front();
    if (first.AttackState == seams::kEnded && first.AttackEnded.has_value() &&
        now - *first.AttackEnded >= cfg_.Linger) {
      for (const store::MitigationRow* r : group) withdraw(stop, now, *r);
      continue;
    }
    // Leaves ended attacks alone while they linger: their rungs stay in force, but no new one is
    // added.
    if (first.AttackState != seams::kOngoing) continue;
    std::optional<Time> latest;
    for (const store::MitigationRow* r : group) {
      if (r->State == kActive && r->EngagedAt.has_value() &&
          (!latest.has_value() || *r->EngagedAt > *latest)) {
        latest = r->EngagedAt;
      }
    }
    // Counts from the newest active rung. With a hold-down of 5 minutes and rungs engaged at 10:00
    // and 10:04, a run at 10:08 waits and one at 10:09 escalates. An attack with only proposals
    // has no such time and does not escalate here, as nothing has been tried on it yet.
    if (!latest.has_value() || now - *latest < cfg_.HoldDown) continue;
    std::vector<config::RungSpec> ladder;
    if (auto it = cfg_.Templates.find(first.Class); it != cfg_.Templates.end()) {
      ladder = CapForAsset(it->second, first.Response);
    }
    // There is no finding to build a match from at this point, so the next rung reuses the one
    // stored with the attack's first row, and the signature is read off it.
    const std::optional<Match> match = storedMatch(first);
    if (!match.has_value()) continue;
    escalate(stop, attackID, first.Class, first.AttackThresholdBps, ladder, *match,
             isSigned(*match), scopeFromRow(first), now);
  }

  // The first pass may have changed states and added rows, so the commands need a fresh load. The
  // pointers in byAttack are invalid from here on.
  rows = store_.LiveMitigations(stop);
  if (!rows.has_value()) {
    log::Error("respond: reconcile reload failed", {log::Err(rows.error())});
    return;
  }
  // Repeats the engage command for each active access list, which covers a delivery that failed in
  // engage or Approve.
  for (const store::MitigationRow& r : *rows) {
    if (r.State != kActive || r.Rung != kBngAcl) continue;
    const std::optional<Match> match = storedMatch(r);
    if (!match.has_value()) continue;
    enactRow(stop, r.AttackID, r.Class, r.Rung, *match, scopeFromRow(r), "engage", now);
  }
  pushAnnouncements(stop);
}

void Orchestrator::withdraw(std::stop_token stop, Time now, const store::MitigationRow& row) {
  // Starts with the outcome for a proposal: it was never in force, so it is rejected without a
  // command. Other rows end as withdrawn.
  std::string_view state = kRejected;
  std::string_view note = "attack ended before approval";
  if (row.State != kProposed) {
    if (row.Rung == kBngAcl) {
      // Marked withdrawn while the policy service still holds it, the access
      // list would stay in force with nobody to remove it: the row stays
      // active until the withdraw command is delivered (the next run sends
      // it again). Without its match the service could not be told what to
      // remove at all; the row stays active until someone repairs it.
      const std::optional<Match> match = storedMatch(row);
      if (!match.has_value()) return;
      if (!enactRow(stop, row.AttackID, row.Class, row.Rung, *match, scopeFromRow(row), "withdraw",
                    now)) {
        return;
      }
    }
    state = kWithdrawn;
    note = "attack ended; linger elapsed";
  }
  // On failure the row stays live and the counter untouched, and the next run tries again.
  if (auto st = store_.SetMitigationState(stop, row.ID, state, note, now); !st.has_value()) {
    log::Error("respond: withdraw failed", {{"id", row.ID}, log::Err(st.error())});
    reconcileError();
    return;
  }
  // row is the copy loaded before the update, so it still shows the old state.
  if (row.State == kProposed) pending_.fetch_sub(1, std::memory_order_relaxed);
  log::Info(fmt::format("respond: mitigation {}", state),
            {{"id", row.ID}, {"rung", row.Rung}, {"attack", row.AttackID}});
  if (hooks_.OnMitigation) hooks_.OnMitigation(state, row.Rung);
  notifyChange(row, state, note);
}

void Orchestrator::notifyChange(const store::MitigationRow& row, std::string_view state,
                                std::string_view note) {
  if (!onChange_) return;
  // An unreadable match does not suppress the notice; it goes out with a null Match, which
  // receivers have to expect.
  const std::optional<Match> match = storedMatch(row);
  const std::string effect = ApprovalText(row);
  changed({.ID = row.ID,
           .AttackID = row.AttackID,
           .Class = row.Class,
           .Rung = row.Rung,
           .State = state,
           .Gate = row.Gate,
           .Note = note,
           .Effect = effect,
           .Match = match.has_value() ? &*match : nullptr});
}

// Builds the list from all active rows each time instead of sending differences, so a withdrawn
// rung disappears by being left out. An empty list is sent as well, otherwise the last withdrawal
// would not be passed on.
void Orchestrator::pushAnnouncements(std::stop_token stop) {
  if (cfg_.DryRun || signal_ == nullptr) return;
  auto rows = store_.LiveMitigations(stop);
  if (!rows.has_value()) {
    log::Error("respond: desired-set load failed", {log::Err(rows.error())});
    return;
  }
  std::vector<Announcement> list;
  for (const store::MitigationRow& r : *rows) {
    if (r.State != kActive) continue;
    // There are two layers: an error means an unreadable row, which is logged and skipped so that
    // the others still go out, and an empty optional means a row with nothing to announce.
    auto a = AnnouncementOf(r);
    if (!a.has_value()) {
      log::Error("respond: unreadable mitigation",
                 {{"id", r.ID}, {"rung", r.Rung}, log::Err(a.error())});
      continue;
    }
    if (a->has_value()) list.push_back(std::move(**a));
  }
  if (auto st = signal_->PutAnnouncements(stop, list); !st.has_value()) {
    log::Error("respond: sontrel put failed", {log::Err(st.error())});
    reconcileError();
  }
}

// Takes no lock, as it reads only through store_. The choice is among live rows, so asking for
// "rejected" gives an empty list.
Result<std::vector<ListedMitigation>> Orchestrator::List(std::stop_token stop,
                                                         std::string_view state) {
  ASSIGN_OR_RETURN(std::vector<store::MitigationRow> rows, store_.LiveMitigations(stop));
  std::vector<ListedMitigation> out;
  out.reserve(rows.size());
  for (store::MitigationRow& r : rows) {
    if (state.empty() || r.State == state) out.push_back(ListMitigation(std::move(r)));
  }
  return out;
}

// The common part of Approve and Reject, called with mu_ held so that the check and the update are
// not interleaved with another decision made here. The returned row is the one from before the
// update and still says "proposed".
Result<store::MitigationRow> Orchestrator::decide(std::stop_token stop, Time now, int64_t id,
                                                  std::string_view state, std::string_view note) {
  ASSIGN_OR_RETURN(store::MitigationRow row, store_.MitigationByID(stop, id));
  // Makes a decision final: approving the same id twice fails the second time with "mitigation 7
  // is active, not proposed".
  if (row.State != kProposed) return Failf("mitigation {} is {}, not proposed", id, row.State);
  RETURN_IF_ERROR(store_.SetMitigationState(stop, id, state, note, now));
  pending_.fetch_sub(1, std::memory_order_relaxed);
  if (hooks_.OnMitigation) hooks_.OnMitigation(state, row.Rung);
  notifyChange(row, state, note);
  return row;
}

Status Orchestrator::Approve(std::stop_token stop, Time now, int64_t id, std::string_view note) {
  std::lock_guard lock(mu_);
  // The state changes first, because pushAnnouncements picks up active rows only and would
  // otherwise leave this one out.
  ASSIGN_OR_RETURN(const store::MitigationRow row, decide(stop, now, id, kActive, note));
  // The approval stands even if the command is not delivered; Reconcile sends it again while the
  // row is active.
  if (const std::optional<Match> match = storedMatch(row)) {
    enactRow(stop, row.AttackID, row.Class, row.Rung, *match, scopeFromRow(row), "engage", now);
  }
  pushAnnouncements(stop);
  log::Info("respond: mitigation approved", {{"id", id}, {"rung", row.Rung}, {"note", note}});
  return {};
}

Status Orchestrator::Reject(std::stop_token stop, Time now, int64_t id, std::string_view note) {
  std::lock_guard lock(mu_);
  // A proposed rung was never in force: no command, no push.
  ASSIGN_OR_RETURN(const store::MitigationRow row, decide(stop, now, id, kRejected, note));
  log::Info("respond: mitigation rejected", {{"id", id}, {"rung", row.Rung}, {"note", note}});
  return {};
}

}  // namespace velmora::respond
