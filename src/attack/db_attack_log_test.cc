// The tracker over DbAttackLog over a real PostgreSQL server started by the test.
#include "attack/db_attack_log.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attack/testing/inputs.h"
#include "attack/tracker.h"
#include "pipeline/testing/fixture.h"
#include "store/store.h"
#include "store/testing/pg_cluster.h"
#include "store/testing/store_env.h"

namespace velmora::attack {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::LogCapture;
using store::testing::FreshDatabase;
using store::testing::QueryOne;
using testing::DefaultTrackerConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StatsAt;

// 2024-03-01 12:00:00 UTC.
const Time t0 = Time(std::chrono::seconds(1709294400));

// The threshold has to be a double, because the tracker reads another type as 0 and a start
// threshold of 0 switches off the hold in Sweep. With 1e9 and an end fraction of 0.5, traffic from
// 5e8 bit/s up would keep an attack active.
detect::Finding finding() {
  detect::Finding f;
  f.Class = "volumetric-bps";
  f.Confidence = 1;
  f.Evidence["threshold_bps"] = 1e9;
  return f;
}

// Zero counters give a rate of 0, below the hold level, so Sweep judges the attacks by idle time
// alone.
const auto quiet = [](const groups::Key&) { return window::KeyStats{}; };

// Takes one attack through two waves, drops the tracker, then lets a second tracker resume and end
// what the first left open. The tables are read between the steps.
TEST(DbAttackLog, LifecycleIsStoredAndResumed) {
  const std::string dsn = FreshDatabase();
  ASSERT_FALSE(dsn.empty());
  auto db = store::Store::Open({}, dsn);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  DbAttackLog st(**db);
  auto q = [&](std::string_view sql) { return QueryOne(dsn, sql); };

  {
    // The 60 s horizon equals the default of StatsAt, so rates come back as given: 2e9 bit/s
    // becomes 1.5e10 bytes, and 8 * 1.5e10 / 60 is 2e9 again.
    Tracker tr(DefaultTrackerConfig(), st, 60s);
    ASSERT_TRUE(tr.Resume({}).has_value());
    auto t = tr.Observe({}, t0, "asset:web1", "volumetric-bps", finding(), StatsAt(2e9, 200000, 40),
                        "rate-limit-only");
    ASSERT_TRUE(t.has_value());
    // Without this the next Observe would offer the start again and write nothing.
    tr.MarkReported("asset:web1", "volumetric-bps");
    // 3e9 is less than twice the reported peak of 2e9, so no escalation is returned, yet the
    // stored peaks rise.
    ASSERT_FALSE(tr.Observe({}, t0 + 10s, "asset:web1", "volumetric-bps", finding(),
                            StatsAt(3e9, 250000, 60), "rate-limit-only")
                     .has_value());
    EXPECT_EQ(q("SELECT state || ' ' || peak_bps || ' ' || peak_srcs FROM attack"),
              "ongoing 3000000000 60");

    // Dormant: the first wave is closed with its peaks.
    EXPECT_TRUE(tr.Sweep({}, t0 + 130s, quiet).empty());
    // Last seen at t0 + 10 s and swept at t0 + 130 s, the attack was idle for exactly the 120 s of
    // DormantAfter.
    EXPECT_EQ(q("SELECT state FROM attack"), "dormant");
    EXPECT_EQ(q("SELECT peak_bps || ' ' || peak_pps || ' ' || peak_srcs || ' ' || "
                "(ended_at = started_at + interval '130 seconds') FROM attack_wave"),
              "3000000000 250000 60 true");

    // A second wave, then a second attack left open at the "restart".
    tr.Observe({}, t0 + 600s, "asset:web1", "volumetric-bps", finding(), StatsAt(1e9, 1000, 5), "");
    // Re-activation added a second wave row, which has no end time yet.
    EXPECT_EQ(q("SELECT count(*) || ' ' || count(ended_at) FROM attack_wave"), "2 1");
    tr.Observe({}, t0 + 600s, "192.0.2.9", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "");
    tr.MarkReported("192.0.2.9", "volumetric-bps");
    EXPECT_EQ(tr.OpenCount(), 2);
  }

  // Stands for the restarted daemon: it knows no attack until Resume reads the rows.
  Tracker tr(DefaultTrackerConfig(), st, 60s);
  ASSERT_TRUE(tr.Resume({}).has_value());
  EXPECT_EQ(tr.OpenCount(), 2);
  // No second start for the resumed attacks.
  EXPECT_FALSE(
      tr.Observe({}, t0 + 610s, "192.0.2.9", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "")
          .has_value());
  // Both end; the end time is stored.
  tr.Sweep({}, t0 + 800s, quiet);
  // A sweep moves an attack by one step, so the one at t0 + 800 s made both dormant and this one
  // ends them. The attack last seen at t0 + 610 s is now idle for exactly the 2 h of EndAfter.
  auto ends = tr.Sweep({}, t0 + 610s + 2h, quiet);
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(tr.OpenCount(), 0);
  EXPECT_EQ(q("SELECT count(*) FROM attack WHERE state = 'ended' AND ended_at IS NOT NULL"), "2");
  // Each stored observation overwrites the response, so the one passed at t0 + 600 s is what
  // remains.
  EXPECT_EQ(q("SELECT response FROM attack WHERE target_key = 'asset:web1'"), "");
}

TEST(DbAttackLog, DatabaseStoppedAndBack) {
  // A server of its own, because the test stops and restarts it.
  auto pg = store::testing::PgCluster::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  auto dsn = (*pg)->CreateDatabase("tracker_down");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
  auto db = store::Store::Open({}, *dsn);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  DbAttackLog st(**db);
  Tracker tr(DefaultTrackerConfig(), st, 60s);
  ASSERT_TRUE(tr.Resume({}).has_value());

  ASSERT_TRUE(tr.Observe({}, t0, "192.0.2.1", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "")
                  .has_value());
  // Lets the next observation reach the row update that is to fail, instead of repeating the
  // start.
  tr.MarkReported("192.0.2.1", "volumetric-bps");

  ASSERT_TRUE((*pg)->Stop().has_value());
  {
    LogCapture logs;
    // The reported attack goes on in memory; a new one cannot be stored.
    tr.Observe({}, t0 + 10s, "192.0.2.1", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "");
    EXPECT_FALSE(
        tr.Observe({}, t0 + 10s, "192.0.2.2", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "")
            .has_value());
    auto lines = logs.Lines();
    // The lifecycle line of the attack that went on in memory, beside the
    // failures.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("INFO attack ongoing"); });
    // The failures come in call order: the update of the known attack, then the insert of the new
    // one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("attack: update attack 192.0.2.1/volumetric-bps: "));
    EXPECT_THAT(lines[1], HasSubstr("attack: insert attack 192.0.2.2/volumetric-bps: "));
    EXPECT_TRUE(tr.IsOpen("192.0.2.1", "volumetric-bps"));
    EXPECT_FALSE(tr.IsOpen("192.0.2.2", "volumetric-bps"));
  }

  ASSERT_TRUE((*pg)->Restart().has_value());
  // A fresh capture, so that lines logged during the outage are not counted.
  LogCapture logs;
  EXPECT_TRUE(
      tr.Observe({}, t0 + 20s, "192.0.2.2", "volumetric-bps", finding(), StatsAt(2e9, 0, 1), "")
          .has_value());
  // No failure line; only the new attack's own.
  EXPECT_THAT(logs.Lines(), ElementsAre(HasSubstr("INFO attack detected id=2 key=192.0.2.2")));
  // The first attack still reads "detected": its change to ongoing was tried while the server was
  // down, and nothing has written that row since.
  EXPECT_EQ(QueryOne(*dsn,
                     "SELECT string_agg(target_key || ' ' || state, ',' ORDER BY id) "
                     "FROM attack"),
            "192.0.2.1 detected,192.0.2.2 detected");
}

}  // namespace
}  // namespace velmora::attack
