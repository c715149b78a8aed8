// DbBaselineWriter over a real PostgreSQL server started by the test.
#include "attack/db_baseline_writer.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing/store_env.h"

namespace velmora::attack {
namespace {

using namespace std::chrono_literals;
using store::testing::FreshDatabase;
using store::testing::QueryOne;

// 2024-03-01 12:00:00 UTC.
const seams::Time baselineT0 = seams::Time(std::chrono::seconds(1709294400));

TEST(DbBaselineWriter, BinsReachTheStore) {
  const std::string dsn = FreshDatabase();
  ASSERT_FALSE(dsn.empty());
  auto db = store::Store::Open({}, dsn);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  DbBaselineWriter w(**db);
  auto q = [&](std::string_view sql) { return QueryOne(dsn, sql); };

  // Both bins of "a" fall in one hour and have to merge: bytes 100 + 50 = 150 and packets 10 + 20
  // = 30 are summed, while the peaks keep the larger value, 90 and 1.
  const seams::BaselineBin bins[] = {{"a", baselineT0, 100, 10, 80, 1},
                                     {"b", baselineT0, 7, 1, 5, 0.5},
                                     {"a", baselineT0, 50, 20, 90, 0.5}};
  ASSERT_TRUE(w.UpsertBaselineBins({}, bins).has_value());
  // One hour earlier, so "b" gets a second row instead of adding to its first.
  ASSERT_TRUE(w.UpsertBaselineBin({}, "b", baselineT0 - 1h, 3, 1, 2, 1).has_value());
  EXPECT_EQ(q("SELECT string_agg(concat_ws('|', target_key, bytes, pkts, max_bps, max_pps), ','"
              " ORDER BY target_key, hour_utc) FROM baseline_bin"),
            "a|150|30|90|1,b|3|1|2|1,b|7|1|5|0.5");

  // The cutoff itself is kept: the bin an hour before baselineT0 goes, the two at baselineT0 stay,
  // and the result is the number of rows removed.
  auto pruned = w.PruneBaseline({}, baselineT0);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(q("SELECT count(*) FROM baseline_bin"), "2");
}

}  // namespace
}  // namespace velmora::attack
