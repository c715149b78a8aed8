#include "exporter_activity.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using Time = ExporterActivity::Time;
const Time kT0 = Time(1709296490s);

TEST(ExporterActivity, RatesOverTheLatestIntervalAndLastSeenWhenTheCountGrew) {
  ExporterActivity act;
  EXPECT_TRUE(act.Snapshot().empty());
  EXPECT_EQ(act.TotalPerSec(), 0);

  struct Step {
    Time at;
    uint64_t edge, core;  // the two senders' counts
    double edgeRate, coreRate;
    std::optional<Time> edgeSeen, coreSeen;
  };
  const Step steps[] = {
      // First sample: no interval yet; a count above zero is a sighting.
      {kT0, 100, 0, 0, 0, kT0, std::nullopt},
      {kT0 + 2s, 300, 0, 100, 0, kT0 + 2s, std::nullopt},
      // The edge goes silent: its rate drops to zero, last seen stays.
      {kT0 + 4s, 300, 50, 0, 25, kT0 + 2s, kT0 + 4s},
      {kT0 + 8s, 300, 50, 0, 0, kT0 + 2s, kT0 + 4s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE((s.at - kT0).count());
    const ExporterActivity::Count counts[] = {{"edge", s.edge}, {"core", s.core}};
    act.Sample(s.at, counts);
    auto seen = act.Snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "edge");
    EXPECT_EQ(seen[0].records, s.edge);
    EXPECT_DOUBLE_EQ(seen[0].perSec, s.edgeRate);
    EXPECT_EQ(seen[0].lastSeen, s.edgeSeen);
    EXPECT_EQ(seen[1].name, "core");
    EXPECT_DOUBLE_EQ(seen[1].perSec, s.coreRate);
    EXPECT_EQ(seen[1].lastSeen, s.coreSeen);
    EXPECT_DOUBLE_EQ(act.TotalPerSec(), s.edgeRate + s.coreRate);
  }
}

}  // namespace
}  // namespace velmora::daemon
