/*
 * Works out which detectors a configuration lets fire and packs their names, with a few counts and
 * switches, into log attributes. DetectorsOn decides from thresholds, ports and profiles, and
 * ConfigInForce joins its result into one comma-separated value. Both read just the configuration
 * they are given; the number of resumed attacks comes from the caller.
 */
#include "config_summary.h"

#include <utility>

namespace velmora::daemon {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // An empty out marks the first name, which works because no detector name is empty.
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Either threshold is enough: 0 and 500 fires, 0 and 0 does not, nor does a negative value with 0.
bool fires(int64_t threshold, int64_t groupThreshold) {
  return threshold > 0 || groupThreshold > 0;
}

}  // namespace

std::vector<std::string> DetectorsOn(const config::Config& cfg) {
  const config::DetectorConfig& d = cfg.Detectors;
  std::vector<std::string> on;
  if (!d.SMTP.Ports.empty() &&
      fires(d.SMTP.DistinctDstThreshold, d.SMTP.GroupDistinctDstThreshold)) {
    on.emplace_back("smtp");
  }
  if (fires(d.Scan.DistinctDstThreshold, d.Scan.GroupDistinctDstThreshold)) on.emplace_back("scan");
  if (!d.Bruteforce.AuthPorts.empty() &&
      fires(d.Bruteforce.DistinctDstThreshold, d.Bruteforce.GroupDistinctDstThreshold)) {
    on.emplace_back("bruteforce");
  }
  if (!d.RateOverage.Profiles.empty()) on.emplace_back("rate_overage");
  if (cfg.Attack.Enabled()) {
    on.emplace_back("volumetric");
    if (cfg.Attack.SynFlood.TinyFlowsThreshold > 0) on.emplace_back("syn_flood");
    if (cfg.Attack.Reflection.FloorMbps > 0) on.emplace_back("reflection");
  }
  return on;
}

log::Attrs ConfigInForce(const config::Config& cfg, int64_t resumedOpen) {
  // Also gates the response below, since the daemon builds that only on the database opened for
  // the attack axis.
  const bool attack = cfg.Attack.Enabled();
  return {
      {"customer_prefixes", static_cast<int64_t>(cfg.Grouping.CustomerPrefixes.size())},
      {"assets", static_cast<int64_t>(cfg.Assets.size())},
      {"senders", static_cast<int64_t>(cfg.Senders.size())},
      {"detectors", joined(DetectorsOn(cfg))},
      {"attack_axis", attack},
      {"response", attack && cfg.Respond.Enabled},
      {"open_attacks_resumed", resumedOpen},
  };
}

}  // namespace velmora::daemon
