/*
 * Merges the health lists of two collectors into one entry per sender name. The IPFIX list comes
 * first and so sets the order; names known only to the second list follow at the end.
 */
#include "exporter_health.h"

#include <algorithm>

namespace velmora::daemon {

void AddHealth(std::vector<SenderHealth>& into, std::span<const SenderHealth> more) {
  for (const SenderHealth& m : more) {
    auto it = std::find_if(into.begin(), into.end(),
                           [&](const SenderHealth& h) { return h.sender == m.sender; });
    if (it == into.end()) {
      into.push_back(m);
      continue;
    }
    for (size_t u = 0; u < ipfix::kSeqUnits; ++u) {
      it->lost[u] += m.lost[u];
      it->reordered[u] += m.reordered[u];
    }
    it->restarts += m.restarts;
    it->unknownSamplers += m.unknownSamplers;
    // A missing time never replaces a known one, and on equal times the entry keeps its own.
    if (m.lastSeen && (!it->lastSeen || *it->lastSeen < *m.lastSeen)) it->lastSeen = m.lastSeen;
  }
}

std::vector<SenderHealth> CollectorsHealth(const ipfix::Collector& ipfix,
                                           const sflow::Collector* sflow) {
  std::vector<SenderHealth> out = ipfix.ExporterHealth();
  // out is already a copy, so adding to it leaves the collector's own counts alone.
  if (sflow != nullptr) AddHealth(out, sflow->ExporterHealth());
  return out;
}

}  // namespace velmora::daemon
