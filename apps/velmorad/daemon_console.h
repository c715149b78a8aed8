// DaemonConsole: the web console's reads (respond::ConsoleSource) over the
// daemon's own parts: attacks and mitigations from the store, the exporters
// from the collectors' counts and health (IPFIX, NetFlow v9 and sFlow
// together), the silence watch and the sampled record counts, the health from
// the collectors, the pipeline and the tracker, the traffic from the ring.
//
// Holds references only; every part must outlive it. Safe from any number of
// admin server threads: each part it reads is.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "attack/tracker.h"
#include "exporter_activity.h"
#include "exporter_silence.h"
#include "ipfix/collector.h"
#include "pipeline/pipeline.h"
#include "respond/console_source.h"
#include "respond/traffic_ring.h"
#include "sflow/collector.h"
#include "store/store.h"

namespace velmora::daemon {

// At most this many attacks in the console's list.
inline constexpr int kConsoleAttacks = 200;

class DaemonConsole final : public respond::ConsoleSource {
 public:
  struct Parts {
    store::Store& store;
    const ipfix::Collector& collector;
    const sflow::Collector* sflowCollector;  // null without sFlow input
    const ExporterSilence& silence;
    const pipeline::Pipeline& pipeline;
    const attack::Tracker& tracker;
    const ExporterActivity& activity;
    const respond::TrafficRing& ring;
    // The configuration reload's state in words; "not available" when empty.
    std::function<std::string()> reloadState;
  };

  explicit DaemonConsole(Parts p) : p_(std::move(p)) {}

  Result<std::vector<respond::AttackSummary>> Attacks(std::stop_token stop,
                                                      std::string_view state) override;
  Result<respond::AttackDetail> Attack(std::stop_token stop, int64_t id) override;
  std::vector<respond::ExporterView> Exporters() override;
  respond::HealthView Health() override;
  std::optional<respond::TrafficSeries> Traffic(std::string_view target) override;

 private:
  Parts p_;
};

}  // namespace velmora::daemon
