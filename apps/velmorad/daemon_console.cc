/*
 * Answers each console request by copying the current state of the daemon's parts and joining the
 * copies in memory, with nothing kept between calls. Attacks are joined to mitigations by attack
 * id, exporters to their counts by sender name. The two attack reads go to the store and pass its
 * first error back; the other reads have no error result.
 */
#include "daemon_console.h"

#include <chrono>
#include <utility>

#include "exporter_health.h"
#include "respond/announcement.h"

namespace velmora::daemon {

Result<std::vector<respond::AttackSummary>> DaemonConsole::Attacks(std::stop_token stop,
                                                                   std::string_view state) {
  auto rows = p_.store.RecentAttacks(stop, state, kConsoleAttacks);
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const store::AttackRow& a : *rows) ids.push_back(a.ID);
  // One call fetches the mitigations of all the listed attacks, and the loop below deals them out
  // by attack id.
  auto ms = p_.store.AttackMitigations(stop, ids);
  if (!ms) return Fail(ms.error());
  std::vector<respond::AttackSummary> out;
  out.reserve(rows->size());
  for (store::AttackRow& a : *rows) {
    // The row is moved into the summary here, so the ids had to be collected before this loop, and
    // the match below reads s.Attack.ID instead of a.ID.
    respond::AttackSummary s{std::move(a), {}};
    for (const store::MitigationRow& m : *ms) {
      if (m.AttackID == s.Attack.ID) s.Mitigations.push_back(respond::ListMitigation(m));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<respond::AttackDetail> DaemonConsole::Attack(std::stop_token stop, int64_t id) {
  auto a = p_.store.AttackByID(stop, id);
  if (!a) return Fail(a.error());
  auto waves = p_.store.AttackWaves(stop, id);
  if (!waves) return Fail(waves.error());
  // The store call takes a list of ids, so a single id goes in as a list of one.
  const int64_t ids[] = {id};
  auto ms = p_.store.AttackMitigations(stop, ids);
  if (!ms) return Fail(ms.error());
  std::vector<respond::ListedMitigation> listed;
  listed.reserve(ms->size());
  for (store::MitigationRow& m : *ms) listed.push_back(respond::ListMitigation(std::move(m)));
  return respond::AttackDetail{std::move(*a), std::move(*waves), std::move(listed)};
}

// The IPFIX collector's sampling rates decide which senders appear and in what order; the other
// sources only fill in fields. Each source is copied once before the loop, so all rows are built
// from the same copies.
std::vector<respond::ExporterView> DaemonConsole::Exporters() {
  const std::vector<ExporterActivity::Seen> seen = p_.activity.Snapshot();
  const std::vector<ipfix::Collector::ErrorCount> errors = p_.collector.Errors();
  const std::vector<SenderHealth> health = CollectorsHealth(p_.collector, p_.sflowCollector);
  const std::vector<ExporterSilence::State> silence = p_.silence.States();
  std::vector<sflow::Collector::SamplingRate> sflowRates;
  // Without sFlow input the list stays empty and each sender keeps the rate from the IPFIX
  // collector.
  if (p_.sflowCollector != nullptr) sflowRates = p_.sflowCollector->SamplingRates();
  std::vector<respond::ExporterView> out;
  for (const ipfix::Collector::SamplingRate& r : p_.collector.SamplingRates()) {
    respond::ExporterView v;
    v.Name = std::string(r.sender);
    // As the sampling-rate gauge: the sFlow rate once the sender sent sFlow.
    v.SamplingRate = r.rate;
    for (const sflow::Collector::SamplingRate& f : sflowRates) {
      if (f.sender == r.sender) v.SamplingRate = f.rate;
    }
    for (const ExporterActivity::Seen& s : seen) {
      if (s.name != r.sender) continue;
      v.LastSeen = s.lastSeen;
      v.Records = s.records;
      v.RecordsPerSec = s.perSec;
    }
    for (const SenderHealth& h : health) {
      if (h.sender != r.sender) continue;
      // This loop must follow the activity loop: the collectors' datagram time replaces the
      // sampled one, which is only as fine as the sampling interval. Without a datagram time the
      // sampled one stays.
      if (h.lastSeen) v.LastSeen = h.lastSeen;
      v.LostRecords = h.lost[size_t(ipfix::SeqUnit::kRecords)];
      v.LostDatagrams = h.lost[size_t(ipfix::SeqUnit::kDatagrams)];
      v.Restarts = h.restarts;
    }
    for (const ExporterSilence::State& s : silence) {
      if (s.sender == r.sender) v.Silent = s.silent;
    }
    for (const ipfix::Collector::ErrorCount& e : errors) {
      // A sender can have several entries, one for each fault reason, so this loop appends where
      // the others overwrite.
      if (e.sender == r.sender) v.Errors.emplace_back(ipfix::FaultName(e.reason), e.count);
    }
    out.push_back(std::move(v));
  }
  return out;
}

respond::HealthView DaemonConsole::Health() {
  respond::HealthView h;
  h.IntakePerSec = p_.activity.TotalPerSec();
  // The rate above and these records come from two separately locked reads, so a sample taken
  // between them shows in one and not in the other.
  for (const ExporterActivity::Seen& s : p_.activity.Snapshot()) h.Records += s.records;
  h.SocketDrops = p_.collector.SocketDrops();
  h.Unlisted = p_.collector.Dropped();
  for (const ipfix::Collector::ErrorCount& e : p_.collector.Errors()) h.DecodeErrors += e.count;
  h.TicksSkipped = p_.pipeline.TicksSkipped();
  h.OpenAttacks = p_.tracker.OpenCount();
  // Calling an empty std::function throws, hence the test first. An unset function and an empty
  // text both end as "not available".
  h.Reload = p_.reloadState ? p_.reloadState() : "";
  if (h.Reload.empty()) h.Reload = "not available";
  return h;
}

std::optional<respond::TrafficSeries> DaemonConsole::Traffic(std::string_view target) {
  return p_.ring.Series(target, std::chrono::system_clock::now());
}

}  // namespace velmora::daemon
