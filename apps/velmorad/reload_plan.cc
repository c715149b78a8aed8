#include "reload_plan.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::daemon {

namespace {

// How many keys of two maps differ: present in one only, or with another
// value.
template <class K, class V>
int64_t mapChanges(const std::map<K, V>& a, const std::map<K, V>& b) {
  int64_t n = 0;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) ++n;
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) ++n;
  }
  return n;
}

// How many entries of two lists differ, the entries matched by key(entry):
// present in one only, or with another value. A key listed twice counts by
// its last entry, as the list is read.
template <class T, class KeyFn>
int64_t listChanges(const std::vector<T>& a, const std::vector<T>& b, KeyFn key) {
  auto byKey = [&key](const std::vector<T>& list) {
    std::map<std::string, T> m;
    for (const T& e : list) m.insert_or_assign(key(e), e);
    return m;
  };
  return mapChanges(byKey(a), byKey(b));
}

// How many texts are in one list only.
int64_t setChanges(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> sa(a.begin(), a.end());
  const std::set<std::string> sb(b.begin(), b.end());
  int64_t n = 0;
  for (const std::string& s : sa) n += sb.contains(s) ? 0 : 1;
  for (const std::string& s : sb) n += sa.contains(s) ? 0 : 1;
  return n;
}

// 1 when a and b differ, else 0.
template <class T>
int64_t diff(const T& a, const T& b) {
  return a == b ? 0 : 1;
}

// Keeps the running value of a restart-only setting in `apply`, and names
// it when the new file differs.
class Keeper {
 public:
  explicit Keeper(std::vector<std::string>& names) : names_(names) {}

  template <class T>
  void keep(std::string_view name, T& applied, const T& running) {
    if (applied == running) return;
    names_.emplace_back(name);
    applied = running;
  }

 private:
  std::vector<std::string>& names_;
};

}  // namespace

ReloadPlan PlanReload(const config::Config& running, const config::Config& next) {
  ReloadPlan plan{.apply = next, .restart = {}, .changed = {}};
  config::Config& a = plan.apply;
  Keeper k(plan.restart);

  // The process and its sockets.
  k.keep("instance", a.Instance, running.Instance);
  k.keep("listen_addr", a.ListenAddr, running.ListenAddr);
  k.keep("listen_rcvbuf", a.ListenRcvbuf, running.ListenRcvbuf);
  k.keep("sflow_listen_addr", a.SflowListenAddr, running.SflowListenAddr);
  // Read by the ingest loop, which is built once.
  k.keep("spread_long_flows", a.SpreadLongFlows, running.SpreadLongFlows);
  // A node's place in a cluster (its role, stream and partitions).
  k.keep("cluster", a.Cluster, running.Cluster);
  k.keep("metrics_addr", a.MetricsAddr, running.MetricsAddr);
  k.keep("database.dsn", a.Database.DSN, running.Database.DSN);
  // The webhook receivers and their threads are built once.
  k.keep("notify.webhooks", a.Notify, running.Notify);
  // The windows: horizons and key bounds.
  k.keep("decision.window", a.Decision.Window, running.Decision.Window);
  k.keep("decision.max_keys", a.Decision.MaxKeys, running.Decision.MaxKeys);
  k.keep("attack.window", a.Attack.Window, running.Attack.Window);
  k.keep("attack.max_keys", a.Attack.MaxKeys, running.Attack.MaxKeys);
  // Whether the attack axis exists: a floor of 0 turns it off, any floor
  // above 0 on; a change between two floors above 0 is live.
  if (a.Attack.Enabled() != running.Attack.Enabled()) {
    plan.restart.emplace_back("attack.volumetric.floor_mbps");
    a.Attack = running.Attack;
  }
  // The response: whether it runs, its admin listener, whether there is a
  // signalling client at all.
  k.keep("respond.enabled", a.Respond.Enabled, running.Respond.Enabled);
  k.keep("respond.admin_listen", a.Respond.AdminListen, running.Respond.AdminListen);
  if (a.Respond.Sontrel.URL.empty() != running.Respond.Sontrel.URL.empty()) {
    plan.restart.emplace_back("respond.sontrel.url");
    a.Respond.Sontrel = running.Respond.Sontrel;
  }

  // What changes live, counted per section.
  const config::Config& r = running;
  auto count = [&plan](std::string_view section, int64_t n) {
    if (n > 0) plan.changed.emplace_back(section, n);
  };
  count("senders", listChanges(a.Senders, r.Senders, [](const config::Sender& s) { return s.IP; }));
  count("grouping", diff(a.Grouping.V6FoldLen, r.Grouping.V6FoldLen) +
                        setChanges(a.Grouping.CustomerPrefixes, r.Grouping.CustomerPrefixes));
  count("enrichment", diff(a.Grouping.Enrichment, r.Grouping.Enrichment));
  count("assets", listChanges(a.Assets, r.Assets, [](const config::Asset& x) { return x.Name; }));
  count("detectors", diff(a.Detectors.SMTP, r.Detectors.SMTP) +
                         diff(a.Detectors.Scan, r.Detectors.Scan) +
                         diff(a.Detectors.Bruteforce, r.Detectors.Bruteforce) +
                         diff(a.Detectors.RateOverage, r.Detectors.RateOverage));
  count("decision", mapChanges(a.Decision.Classes, r.Decision.Classes));
  count("enactor", diff(a.Enactor.URL, r.Enactor.URL) + diff(a.Enactor.Token, r.Enactor.Token));
  count("attack", diff(a.Attack.Mode, r.Attack.Mode) +
                      diff(a.Attack.Volumetric, r.Attack.Volumetric) +
                      diff(a.Attack.SynFlood, r.Attack.SynFlood) +
                      diff(a.Attack.Reflection, r.Attack.Reflection) +
                      diff(a.Attack.Tracker, r.Attack.Tracker));
  count("respond", diff(a.Respond.DryRun, r.Respond.DryRun) +
                       diff(a.Respond.Linger, r.Respond.Linger) +
                       diff(a.Respond.ReconcileInterval, r.Respond.ReconcileInterval) +
                       diff(a.Respond.HoldDown, r.Respond.HoldDown) +
                       diff(a.Respond.AdminToken, r.Respond.AdminToken) +
                       diff(a.Respond.Sontrel.URL, r.Respond.Sontrel.URL) +
                       diff(a.Respond.Sontrel.Token, r.Respond.Sontrel.Token) +
                       mapChanges(a.Respond.Templates, r.Respond.Templates));
  count("shaping", mapChanges(a.Shaping, r.Shaping));
  count("log_level", diff(a.LogLevel, r.LogLevel));
  return plan;
}

}  // namespace velmora::daemon
