/*
 * Checks PlanReload with a table of edits to one running configuration. Each case copies that
 * configuration, applies its edit and compares the restart names and the per-section counts with
 * the expected lists. Shared checks then confirm that the configuration to apply holds running
 * values for restart-only settings and new values for live ones. A new case needs only a table
 * row, since the shared checks run for it too.
 */
#include "reload_plan.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Changes = std::vector<std::pair<std::string, int64_t>>;

// The baseline for every case. Its values matter to the counts and names expected below, so a
// change here can alter several cases at once.
config::Config running() {
  config::Config c;
  c.Instance = "edge-1";
  c.ListenAddr = "127.0.0.1:4739";
  c.MetricsAddr = "127.0.0.1:9108";
  c.Senders = {{"192.0.2.1", "router-a", 0},
               {"192.0.2.3", "router-c", 0},
               {"192.0.2.4", "router-d", 0},
               {"192.0.2.6", "router-f", 0}};
  c.Enactor = {"http://127.0.0.1:8080", "t1"};
  c.Grouping.V6FoldLen = 56;
  c.Grouping.CustomerPrefixes = {"198.51.100.0/24", "2001:db8::/32"};
  config::Asset dns;
  dns.Name = "dns";
  dns.Prefixes = {"198.51.100.53/32"};
  dns.DefaultRates["external"] = "100Mbps";
  c.Assets = {dns};
  c.Detectors.Scan = {50, 50};
  c.Decision.Classes["scan-fanout"] = {"advise", "internet", "block-service", 30min};
  c.Attack.Window = 60s;
  c.Attack.MaxKeys = 50000;
  // Above 0, so the attack axis is on at the start; cases can then lower the floor live or turn
  // the axis off.
  c.Attack.Volumetric.FloorMbps = 100;
  c.Attack.Tracker = {2min, 2h, 2, 0.5};
  c.Respond.Enabled = true;
  c.Respond.AdminListen = "127.0.0.1:8185";
  c.Respond.AdminToken = "admin";
  c.Respond.Sontrel = {"http://127.0.0.1:8081", "s1"};
  c.Respond.Templates["syn-flood"] = {{"flowspec", "auto"}};
  c.Database.DSN = "postgresql://velmora@127.0.0.1/velmora";
  c.LogLevel = "info";
  return c;
}

// Both expected lists are compared as vectors, so their order must be the one in which PlanReload
// adds entries, not the order of the edits.
struct Case {
  std::string name;
  std::function<void(config::Config&)> change;
  std::vector<std::string> restart;
  Changes changed;
};

TEST(PlanReload, RestartOnlySettingsKeepTheirValueAndLiveOnesAreCounted) {
  const std::vector<Case> cases = {
      {"nothing", [](config::Config&) {}, {}, {}},
      {"scan threshold and a new class policy",
       [](config::Config& c) {
         // Detectors are counted whole, so one changed threshold makes 1. The new class is a key
         // missing from the running map, which also makes 1.
         c.Detectors.Scan.DistinctDstThreshold = 20;
         c.Decision.Classes["smtp-fanout"] = {"enforce", "smtp", "block-service", 1h};
       },
       {},
       {{"detectors", 1}, {"decision", 1}}},
      {"tokens, URLs and timers",
       [](config::Config& c) {
         c.Enactor.Token = "t2";
         c.Respond.AdminToken = "admin-2";
         // The URL is non-empty before and after, so this is a live change. With the admin token
         // and the hold-down it makes the 3 under respond.
         c.Respond.Sontrel.URL = "http://127.0.0.1:9081";
         c.Respond.HoldDown = 5min;
         c.Attack.Tracker.EndAfter = 3h;
         c.LogLevel = "debug";
       },
       {},
       {{"enactor", 1}, {"attack", 1}, {"respond", 3}, {"log_level", 1}}},
      {"templates: one changed, one added, one removed",
       [](config::Config& c) {
         // A key with another value counts 1 and a key in one map only counts 1, so these two
         // lines give 2.
         c.Respond.Templates["syn-flood"] = {{"rtbh", "approve"}};
         c.Respond.Templates["reflection"] = {{"flowspec", "auto"}};
       },
       {},
       {{"respond", 2}}},
      {"the sockets, the database and the instance",
       [](config::Config& c) {
         c.Instance = "edge-2";
         c.ListenAddr = "127.0.0.1:4740";
         c.ListenRcvbuf = 1 << 20;
         c.SflowListenAddr = "127.0.0.1:6343";
         c.MetricsAddr = "";
         c.Database.DSN = "postgresql://other";
         // Edited last but expected before metrics_addr, because PlanReload compares it earlier.
         // All these settings go back to their running values before counting, hence no live
         // changes.
         c.SpreadLongFlows = false;
       },
       {"instance", "listen_addr", "listen_rcvbuf", "sflow_listen_addr", "spread_long_flows",
        "metrics_addr", "database.dsn"},
       {}},
      {"window horizons and key bounds, beside a live change",
       [](config::Config& c) {
         c.Decision.Window = 1min;
         c.Decision.MaxKeys = 1000000;
         c.Attack.Window = 2min;
         c.Attack.MaxKeys = 10;
         // From 100 to 50 the axis stays on, so the floor is live and counts as 1, while the
         // attack window and key bound beside it are put back.
         c.Attack.Volumetric.FloorMbps = 50;
       },
       {"decision.window", "decision.max_keys", "attack.window", "attack.max_keys"},
       {{"attack", 1}}},
      {"the attack axis turned off",
       [](config::Config& c) { c.Attack.Volumetric.FloorMbps = 0; },
       {"attack.volumetric.floor_mbps"},
       {}},
      {"the response, its listener and its signalling client",
       [](config::Config& c) {
         c.Respond.Enabled = false;
         c.Respond.AdminListen = "127.0.0.1:1";
         // Emptying the URL would remove the client, so the whole Sontrel section is put back,
         // token included, and respond shows no live change.
         c.Respond.Sontrel = {};
       },
       {"respond.enabled", "respond.admin_listen", "respond.sontrel.url"},
       {}},
      {"intake: senders, keying, assets, enrichment",
       [](config::Config& c) {
         c.Senders.push_back({"192.0.2.2", "router-b", 0});
         // The fold length adds 1 and the extra prefix below adds 1, giving 2 for grouping.
         c.Grouping.V6FoldLen = 48;
         c.Grouping.CustomerPrefixes.push_back("203.0.113.0/24");
         config::Asset web;
         web.Name = "web";
         web.Prefixes = {"203.0.113.10/32"};
         c.Assets.push_back(web);
         c.Grouping.Enrichment.Enabled = true;
       },
       {},
       {{"senders", 1}, {"grouping", 2}, {"enrichment", 1}, {"assets", 1}}},
      {"senders: one renamed, one re-rated, one removed, one added; order alone is no change",
       [](config::Config& c) {
         // Entries are matched by address: .1 is gone, .3 has a new rate, .6 a new name and .5 is
         // new, which makes 4. The .4 entry only moved and adds nothing.
         c.Senders = {{"192.0.2.4", "router-d", 0},
                      {"192.0.2.3", "router-c", 100},
                      {"192.0.2.6", "router-f2", 0},
                      {"192.0.2.5", "router-e", 0}};
       },
       {},
       {{"senders", 4}}},
      {"customer prefixes reordered, one replaced; an asset's rate; the poll interval",
       [](config::Config& c) {
         // Prefixes are compared as sets of texts. The /24 is in the old list only and the /25 in
         // the new one only, so one replacement counts 2, and the reordering 0.
         c.Grouping.CustomerPrefixes = {"2001:db8::/32", "198.51.100.0/25"};
         c.Assets[0].DefaultRates["external"] = "200Mbps";
         c.Grouping.Enrichment.PollInterval = 5min;
       },
       {},
       {{"grouping", 2}, {"enrichment", 1}, {"assets", 1}}},
      {"webhooks",
       [](config::Config& c) {
         // The Notify section is kept as a whole, so adding a single hook names notify.webhooks
         // and counts nothing as live.
         config::Webhook hook;
         hook.Name = "ops";
         hook.URL = "http://192.0.2.9/hook";
         c.Notify.Webhooks.push_back(hook);
       },
       {"notify.webhooks"},
       {}},
  };
  const config::Config run = running();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case, so no edit carries over into the next.
    config::Config next = run;
    tc.change(next);
    const ReloadPlan plan = PlanReload(run, next);
    EXPECT_EQ(plan.restart, tc.restart);
    EXPECT_EQ(plan.changed, tc.changed);

    // What is applied: the new file with every restart-only setting put back.
    const config::Config& a = plan.apply;
    EXPECT_EQ(a.Instance, run.Instance);
    EXPECT_EQ(a.ListenAddr, run.ListenAddr);
    EXPECT_EQ(a.ListenRcvbuf, run.ListenRcvbuf);
    EXPECT_EQ(a.MetricsAddr, run.MetricsAddr);
    EXPECT_EQ(a.Database, run.Database);
    EXPECT_EQ(a.Decision.Window, run.Decision.Window);
    EXPECT_EQ(a.Decision.MaxKeys, run.Decision.MaxKeys);
    EXPECT_EQ(a.Attack.Window, run.Attack.Window);
    EXPECT_EQ(a.Attack.MaxKeys, run.Attack.MaxKeys);
    // Compares on or off rather than the floor itself, which may change live, as from 100 to 50.
    EXPECT_EQ(a.Attack.Enabled(), run.Attack.Enabled());
    EXPECT_EQ(a.Respond.Enabled, run.Respond.Enabled);
    EXPECT_EQ(a.Respond.AdminListen, run.Respond.AdminListen);
    // Only the presence of a URL is fixed until a restart; its text may differ, as when the port
    // goes from 8081 to 9081.
    EXPECT_EQ(a.Respond.Sontrel.URL.empty(), run.Respond.Sontrel.URL.empty());
    // And the live settings as the new file has them.
    EXPECT_EQ(a.Detectors, next.Detectors);
    EXPECT_EQ(a.Decision.Classes, next.Decision.Classes);
    EXPECT_EQ(a.Enactor, next.Enactor);
    EXPECT_EQ(a.Respond.Templates, next.Respond.Templates);
    EXPECT_EQ(a.Respond.AdminToken, next.Respond.AdminToken);
    EXPECT_EQ(a.LogLevel, next.LogLevel);
    EXPECT_EQ(a.Senders, next.Senders);
    EXPECT_EQ(a.Grouping, next.Grouping);
    EXPECT_EQ(a.Assets, next.Assets);
    // When the edit switches the axis on or off, PlanReload puts the whole Attack section back.
    // With a new floor of 0 the applied one is still 100, so comparing with the new file would
    // fail.
    if (a.Attack.Enabled() == next.Attack.Enabled()) {
      EXPECT_EQ(a.Attack.Volumetric, next.Attack.Volumetric);
      EXPECT_EQ(a.Attack.Tracker, next.Attack.Tracker);
    }
  }
}

}  // namespace
}  // namespace velmora::daemon
