// The pipeline's tick, the reconcile task and admin requests calling into one
// orchestrator at once; run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enact/testing/fake_enactor.h"
#include "respond/orchestrator.h"
#include "respond/testing/recording_mitigation_store.h"

namespace velmora::respond {
namespace {

using namespace std::chrono_literals;
using testing::AttackFields;
using testing::RecordingMitigationStore;

// Checks at every push that no other push runs and that the set sent is the
// store's set of active announced rows at that moment: nothing changes
// mitigations while a push runs.
class CheckingSignal final : public Signal {
 public:
  explicit CheckingSignal(RecordingMitigationStore& store) : store_(store) {}

  Status PutAnnouncements(std::stop_token, std::span<const Announcement> list) override {
    if (inside_.fetch_add(1) != 0) overlaps_++;
    std::vector<std::string> want;
    for (const auto& r : store_.Rows()) {
      if (r.State == "active" && (r.Rung == "flowspec" || r.Rung == "rtbh")) {
        want.push_back(std::to_string(r.ID));
      }
    }
    std::vector<std::string> got;
    for (const Announcement& a : list) got.push_back(a.ID);
    if (got != want) mismatches_++;
    pushes_++;
    std::this_thread::yield();
    inside_--;
    return {};
  }

  std::atomic<int> pushes_{0}, overlaps_{0}, mismatches_{0};

 private:
  RecordingMitigationStore& store_;
  std::atomic<int> inside_{0};
};

TEST(OrchestratorConcurrency, TickReconcileAndApprovalsAtOnce) {
  config::RespondConfig cfg;
  cfg.Enabled = true;
  cfg.Linger = 1min;
  cfg.HoldDown = 1min;
  cfg.Templates["syn-flood"] = {{"flowspec", "auto"}, {"bng-acl", "auto"}, {"rtbh", "approve"}};
  RecordingMitigationStore st;
  enact::FakeEnactor bp;
  CheckingSignal bs(st);
  Orchestrator o(cfg, st, bp, &bs, "edge-1");
  std::atomic<int> events{0};
  o.SetHooks(OrchestratorHooks{[&](std::string_view, std::string_view) { ++events; }, {}});

  constexpr int kAttacks = 60;
  const Time t0 = std::chrono::system_clock::now();
  st.SetNow(t0);
  for (int id = 1; id <= kAttacks; ++id) {
    // A third ends at once (withdrawn by reconciliation), the rest stay
    // ongoing and climb by time.
    st.SetAttack(id, AttackFields{.Class = "syn-flood",
                                  .State = id % 3 == 0 ? "ended" : "ongoing",
                                  .Ended = id % 3 == 0 ? std::optional<Time>(t0) : std::nullopt});
  }

  std::atomic<bool> ticking{true};
  std::jthread tick([&] {
    for (int id = 1; id <= kAttacks; ++id) {
      auto a = std::make_shared<seams::Attack>();
      a->RowID = id;
      a->Class = "syn-flood";
      const enact::Scope scope{.IP = "203.0.113." + std::to_string(id), .Direction = "to-dst"};
      o.HandleTransition({}, t0, {seams::TransitionKind::kStart, a}, scope, nullptr);
      o.HandleTransition({}, t0, {seams::TransitionKind::kEscalation, a}, scope, nullptr);
    }
    ticking = false;
  });
  // The reconciliation and the operator pause a little between rounds: run
  // flat out they took the orchestrator's lock so often that, under
  // ThreadSanitizer on two cores, the tick crawled and the store's records
  // grew for minutes.
  std::jthread reconcile([&] {
    for (int i = 1; ticking || i < 5; ++i) {
      o.Reconcile({}, t0 + i * 30s);
      std::this_thread::sleep_for(200us);
    }
  });
  std::jthread admin([&] {
    while (ticking) {
      auto rows = o.List({}, "proposed");
      ASSERT_TRUE(rows.has_value());
      for (const auto& r : *rows) (void)o.Approve({}, t0, r.Row.ID, "ok");
      (void)o.Reject({}, t0, 1'000'000, "");
      std::this_thread::sleep_for(200us);
    }
  });
  tick.join();
  reconcile.join();
  admin.join();
  o.Reconcile({}, t0 + 1h);

  EXPECT_GT(bs.pushes_, 0);
  EXPECT_EQ(bs.overlaps_, 0);
  EXPECT_EQ(bs.mismatches_, 0);
  // Every attack got its rungs, each once; the ended ones are all final now.
  std::map<int64_t, std::set<std::string>> rungs;
  for (const auto& r : st.Rows()) {
    EXPECT_TRUE(rungs[r.AttackID].insert(r.Rung).second)
        << "attack " << r.AttackID << " " << r.Rung;
    if (r.AttackID % 3 == 0) {
      EXPECT_TRUE(r.State == "withdrawn" || r.State == "rejected") << r.ID << " " << r.State;
    }
  }
  EXPECT_EQ(rungs.size(), static_cast<size_t>(kAttacks));
  EXPECT_GT(events, kAttacks);
}

}  // namespace
}  // namespace velmora::respond
