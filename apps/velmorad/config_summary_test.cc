// The start-up summary of what a configuration puts in force.
#include "config_summary.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first configuration gives three detectors one half of what they need, so dropping a
// condition from DetectorsOn would let a name through. The second satisfies all seven.
TEST(ConfigSummary, DetectorsOnAreThoseThatCanFire) {
  config::Config none;
  none.Detectors.SMTP.DistinctDstThreshold = 50;  // no port: counts nothing
  none.Detectors.Bruteforce.AuthPorts = {22};     // no threshold
  none.Attack.SynFlood.TinyFlowsThreshold = 10;   // the attack axis is off
  EXPECT_THAT(DetectorsOn(none), IsEmpty());

  config::Config all;
  all.Detectors.SMTP = {.Ports = {25}, .DistinctDstThreshold = 50};
  // Just the group threshold is set, so scan has to fire on that alone.
  all.Detectors.Scan.GroupDistinctDstThreshold = 500;
  all.Detectors.Bruteforce = {.AuthPorts = {22}, .DistinctDstThreshold = 20};
  all.Detectors.RateOverage.Profiles = {{"basic", 10}};
  // This floor is enough to switch on the attack axis, which syn_flood and reflection need besides
  // their own thresholds.
  all.Attack.Volumetric.FloorMbps = 100;
  all.Attack.SynFlood.TinyFlowsThreshold = 10;
  all.Attack.Reflection.FloorMbps = 50;
  // ElementsAre pins the order too, which the joined value in the log line inherits.
  EXPECT_THAT(DetectorsOn(all), ElementsAre("smtp", "scan", "bruteforce", "rate_overage",
                                            "volumetric", "syn_flood", "reflection"));
}

TEST(ConfigSummary, LineCarriesCountsAndAxes) {
  config::Config cfg;
  // Default entries will do, because the summary reads only how many there are.
  cfg.Senders.resize(3);
  cfg.Grouping.CustomerPrefixes = {"198.51.100.0/24", "2001:db8::/32"};
  cfg.Assets.resize(1);
  cfg.Detectors.Scan.DistinctDstThreshold = 100;
  cfg.Respond.Enabled = true;  // without the attack axis the response is off
  // Matching the end of the line leaves out the date and time in front.
  EXPECT_THAT(
      log::FormatLine({}, log::Level::kInfo, "configuration in force", ConfigInForce(cfg, 0)),
      ::testing::EndsWith(
          " INFO configuration in force customer_prefixes=2 assets=1 senders=3 "
          "detectors=scan attack_axis=false response=false open_attacks_resumed=0\n"));
  // One changed field turns three attributes: volumetric joins scan after a comma, the axis is on,
  // and the response enabled above now counts.
  cfg.Attack.Volumetric.FloorMbps = 100;
  EXPECT_THAT(log::FormatLine({}, log::Level::kInfo, "m", ConfigInForce(cfg, 4)),
              ::testing::EndsWith("detectors=scan,volumetric attack_axis=true response=true "
                                  "open_attacks_resumed=4\n"));
}

}  // namespace
}  // namespace velmora::daemon
