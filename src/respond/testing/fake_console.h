// A hand-written ConsoleSource for tests of the admin API's console routes:
// one ongoing attack (id 3, the attack of SampleRows' mitigations) with two
// waves, one ended attack (id 2), one exporter with errors, fixed health and
// a traffic ring holding "asset:web". Calls are recorded. Thread-safe (one
// mutex). Test code only.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "respond/console_source.h"
#include "respond/testing/fake_approvals.h"
#include "respond/traffic_ring.h"
#include "store/errors.h"

namespace velmora::respond::testing {

// The constructor fills the attacks, waves and traffic ring once, and the methods then answer from
// them or from literals. Attack id 3 ties the data together: it is the AttackID of the SampleRows
// rows, so only that attack is given waves and mitigations. The figures of Exporters and Health
// agree with each other and with the attacks, so a change to one may need a change to the other.
class FakeConsole final : public ConsoleSource {
 public:
  FakeConsole() {
    store::AttackRow open;
    open.ID = 3;
    open.TargetKey = "asset:web";
    open.Class = "syn-flood";
    open.State = "ongoing";
    open.StartedAt = UnixNanos(1717243790'000000000);  // 2024-06-01T12:09:50Z
    open.LastActive = UnixNanos(1717243850'000000000);
    open.StartThresholdBps = 1e6;
    open.PeakBps = 2.5e6;
    open.PeakPps = 4000;
    open.PeakSrcs = 250;
    open.Response = "";
    // Starts as a copy, so the threshold and the peaks stay those of the open attack unless set
    // again below.
    store::AttackRow ended = open;
    ended.ID = 2;
    ended.TargetKey = "203.0.113.99";
    ended.Class = "volumetric-bps";
    ended.State = "ended";
    // Attack 2 lasted 100 s and ended 90 s before attack 3 started.
    ended.EndedAt = UnixNanos(1717243700'000000000);
    ended.StartedAt = UnixNanos(1717243600'000000000);
    attacks_ = {open, ended};
    // The first wave starts with the attack and ends after 20 s; the second starts 20 s later and
    // has no EndedAt, as fits an attack still going on.
    waves_ = {{.ID = 1,
               .StartedAt = open.StartedAt,
               .EndedAt = UnixNanos(1717243810'000000000),
               .PeakBps = 2e6,
               .PeakPps = 3000,
               .PeakSrcs = 200},
              {.ID = 2, .StartedAt = UnixNanos(1717243830'000000000)}};
    // Uses the real clock, unlike the fixed times above, because Traffic asks the ring for a
    // series as of the real current time.
    ring_.Record("asset:web", std::chrono::system_clock::now(), 120, 96000);
  }

  Result<std::vector<AttackSummary>> Attacks(std::stop_token, std::string_view state) override {
    std::lock_guard lock(mu_);
    calls.push_back("attacks " + std::string(state));
    std::vector<AttackSummary> out;
    for (const store::AttackRow& a : attacks_) {
      // An empty state lists both attacks, the ongoing one first; a state that neither has gives
      // an empty list, not an error.
      if (!state.empty() && a.State != state) continue;
      out.push_back({a, a.ID == 3 ? Listed(SampleRows()) : std::vector<ListedMitigation>{}});
    }
    return out;
  }
  Result<AttackDetail> Attack(std::stop_token, int64_t id) override {
    std::lock_guard lock(mu_);
    calls.push_back("attack " + std::to_string(id));
    for (const store::AttackRow& a : attacks_) {
      if (a.ID == id) {
        return AttackDetail{a, id == 3 ? waves_ : std::vector<store::WaveRow>{},
                            id == 3 ? Listed(SampleRows()) : std::vector<ListedMitigation>{}};
      }
    }
    // An unknown id gives the store's kNoRows wrapped with the id, and the call has been recorded
    // by then.
    return Fail(Wrapf(Error(store::kNoRows), "attack {}", id));
  }
  std::vector<ExporterView> Exporters() override {
    return {{.Name = "edge-1",
             .LastSeen = UnixNanos(1717243850'000000000),
             .Records = 1234,
             .RecordsPerSec = 20.5,
             .SamplingRate = 100,
             .Errors = {{"malformed", 2}, {"unknown-template", 7}},
             .LostRecords = 40,
             .LostDatagrams = 3,
             .Restarts = 1},
            {.Name = "edge-2", .Silent = true}};
  }
  HealthView Health() override {
    return {.IntakePerSec = 20.5,
            .Records = 1234,
            .SocketDrops = 1,
            .Unlisted = 2,
            .DecodeErrors = 9,
            .TicksSkipped = 3,
            .OpenAttacks = 1,
            .Reload = "not available"};
  }
  std::optional<TrafficSeries> Traffic(std::string_view target) override {
    return ring_.Series(target, std::chrono::system_clock::now());
  }

  // Entries read "attacks ongoing" or "attack 3"; with an empty filter the entry is "attacks "
  // with its trailing space. Exporters, Health and Traffic add nothing here.
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::vector<store::AttackRow> attacks_;
  std::vector<store::WaveRow> waves_;
  TrafficRing ring_;
};

}  // namespace velmora::respond::testing
