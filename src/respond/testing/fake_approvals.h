// A hand-written Approvals for tests of the admin API: mitigation rows in
// memory with the store's error texts, calls recorded, failures scriptable.
// Thread-safe (one mutex), so concurrent requests see the same serialisation
// the orchestrator's lock gives. Test code only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "respond/approvals.h"
#include "store/errors.h"
#include "store/store.h"

namespace velmora::respond::testing {

inline Time UnixNanos(int64_t unixNanos) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(unixNanos)));
}

// Three rows of one SYN flood's attack as the store gives them: a withdrawn
// "rtbh" (id 5), an active "flowspec" with a note (id 6) and a proposed
// "rtbh" (id 7); match and action in the database's spacing.
inline std::vector<store::MitigationRow> SampleRows() {
  store::MitigationRow proposed;
  proposed.ID = 7;
  proposed.AttackID = 3;
  proposed.Rung = "rtbh";
  proposed.State = "proposed";
  proposed.Gate = "approve";
  proposed.Match = R"({"dst_prefix": "203.0.113.7/32"})";
  proposed.Action = "{}";
  proposed.CreatedAt = UnixNanos(1717243810'120000000);  // 2024-06-01T12:10:10.12Z
  proposed.TargetKey = "asset:web";
  proposed.Class = "syn-flood";
  proposed.AttackState = "ongoing";
  store::MitigationRow active = proposed;
  active.ID = 6;
  active.Rung = "flowspec";
  active.State = "active";
  active.Gate = "auto";
  active.Match = R"({"proto": 6, "tcp_flags": 2, "dst_prefix": "203.0.113.7/32"})";
  active.Action = R"({"discard": true})";
  active.Note = "seen by \"ops\"";
  active.CreatedAt = UnixNanos(1717243800'000000000);
  active.EngagedAt = UnixNanos(1717243800'000001000);
  store::MitigationRow withdrawn = proposed;
  withdrawn.ID = 5;
  withdrawn.State = "withdrawn";
  return {withdrawn, active, proposed};
}

class FakeApprovals final : public Approvals {
 public:
  struct Call {
    std::string op;  // "list", "approve" or "reject"
    int64_t id = 0;
    std::string arg;  // the state filter or the note
    Time at{};
  };

  explicit FakeApprovals(std::vector<store::MitigationRow> rows = {}) : rows_(std::move(rows)) {}

  // Makes every later call fail with err (nullopt: succeed again).
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // The next Approve or Reject finds its row gone between read and update,
  // as the store reports it.
  void VanishNext() {
    std::lock_guard lock(mu_);
    vanish_ = true;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<store::MitigationRow> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

  // Each row is listed with a made-up description and, for every rung but
  // "bng-acl" and "dst-block", the announcement {"id":"<id>"}: the admin API
  // only embeds what it is given.
  Result<std::vector<ListedMitigation>> List(std::stop_token, std::string_view state) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"list", 0, std::string(state), {}});
    if (fail_) return Fail(*fail_);
    std::vector<ListedMitigation> out;
    for (const auto& r : rows_) {
      const bool live = r.State == "proposed" || r.State == "active";
      if (!live || (!state.empty() && r.State != state)) continue;
      const bool announced = r.Rung != "bng-acl" && r.Rung != "dst-block";
      out.push_back({r, announced ? "{\"id\":\"" + std::to_string(r.ID) + "\"}" : "",
                     r.Rung + " does something"});
    }
    return out;
  }

  Status Approve(std::stop_token, Time now, int64_t id, std::string_view note) override {
    return decide("approve", "active", now, id, note);
  }
  Status Reject(std::stop_token, Time now, int64_t id, std::string_view note) override {
    return decide("reject", "rejected", now, id, note);
  }

 private:
  Status decide(const char* op, std::string_view to, Time now, int64_t id, std::string_view note) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, id, std::string(note), now});
    if (fail_) return Fail(*fail_);
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [id](const store::MitigationRow& r) { return r.ID == id; });
    if (it == rows_.end()) return Fail(Wrapf(Error(store::kNoRows), "mitigation {}", id));
    if (it->State != "proposed") {
      return Failf("mitigation {} is {}, not proposed", id, it->State);
    }
    if (vanish_) {
      vanish_ = false;
      return Failf("mitigation {} not found", id);
    }
    it->State = std::string(to);
    if (!note.empty()) it->Note = std::string(note);
    if (to == "active") {
      it->EngagedAt = now;
    } else {
      it->WithdrawnAt = now;
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<store::MitigationRow> rows_;
  std::vector<Call> calls_;
  std::optional<Error> fail_;
  bool vanish_ = false;
};

}  // namespace velmora::respond::testing
