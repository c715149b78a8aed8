// What the operator's console reads besides the mitigations: attacks with
// their waves and mitigations, the exporters' activity, the daemon's health
// and the recent traffic of a target.
//
// The daemon implements it over the store, the collector, the metrics and
// the traffic ring; the admin API's handler (admin.h) holds one. Implementations
// are safe to call from several request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "respond/traffic_ring.h"
#include "respond/approvals.h"
#include "store/store.h"

namespace velmora::respond {

// One attack as the console lists it: the row and its mitigations.
struct AttackSummary {
  store::AttackRow Attack;
  std::vector<ListedMitigation> Mitigations;
};

// One attack in full.
struct AttackDetail {
  store::AttackRow Attack;
  std::vector<store::WaveRow> Waves;
  std::vector<ListedMitigation> Mitigations;
};

// One configured sender name.
struct ExporterView {
  std::string Name{};
  std::optional<std::chrono::system_clock::time_point> LastSeen{};  // its latest datagram
  uint64_t Records = 0;                                             // records taken since start
  double RecordsPerSec = 0;                                // over the latest sampling interval
  uint32_t SamplingRate = 0;                               // the rate in force
  std::vector<std::pair<std::string, uint64_t>> Errors{};  // reason and count, non-zero only
  // Lost on the way from the exporter, from gaps in its sequence numbers:
  // IPFIX records, NetFlow v9 and sFlow datagrams.
  uint64_t LostRecords = 0;
  uint64_t LostDatagrams = 0;
  uint64_t Restarts = 0;  // exporter restarts seen
  bool Silent = false;    // sent nothing for the configured silence
};

// The daemon's health.
struct HealthView {
  double IntakePerSec = 0;    // records taken per second, all senders
  uint64_t Records = 0;       // records taken since start
  uint64_t SocketDrops = 0;   // datagrams the kernel dropped (receive buffer full)
  uint64_t Unlisted = 0;      // datagrams from senders not on the allow-list
  uint64_t DecodeErrors = 0;  // datagrams or data sets that gave no records
  uint64_t TicksSkipped = 0;
  int64_t OpenAttacks = 0;
  std::string Reload{};  // the configuration reload's state, as the daemon words it
};

class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;

  // Open attacks and then recent ended ones (see store::Store::RecentAttacks),
  // each with its mitigations; only those in state when it is not empty.
  virtual Result<std::vector<AttackSummary>> Attacks(std::stop_token stop,
                                                     std::string_view state) = 0;
  // One attack; the store's error (with kNoRows) for an unknown id.
  virtual Result<AttackDetail> Attack(std::stop_token stop, int64_t id) = 0;
  // Every configured sender name, in configuration order.
  virtual std::vector<ExporterView> Exporters() = 0;
  virtual HealthView Health() = 0;
  // The last hour of target's traffic; nullopt when the ring holds nothing
  // for it.
  virtual std::optional<TrafficSeries> Traffic(std::string_view target) = 0;
};

}  // namespace velmora::respond
