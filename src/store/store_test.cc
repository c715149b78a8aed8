/*
 * Checks the store against a live PostgreSQL database, operation by operation. Before each test
 * the fixture gets a database and opens a store on it, which creates the tables. A test then
 * writes through the store and judges the outcome on two paths: by the store's own reads, often
 * compared as whole rows, and by SQL sent to the same database through its DSN, so that a mistake
 * shared by the store's writing and reading still shows. Several refused calls are followed by row
 * counts, to show that the failure left nothing behind.
 */
#include "store/store.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/testing/store_env.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryOne;

// A fixed instant with microseconds: 2024-03-01 12:34:56.789012 UTC.
const Time kT0 = Time(std::chrono::microseconds(1709296496789012));

// Drops the value and keeps the error, so that calls whose Results hold different types fit in one
// table of Status values.
template <class T>
Status asStatus(const Result<T>& r) {
  if (!r.has_value()) return Fail(r.error());
  return {};
}

// googletest builds a new fixture object for each test, so neither the database nor the store
// carries rows from one test to the next, and exact row counts can be expected.
class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp, and googletest then skips the test body, so tests may
  // use store_ without checking it.
  void SetUp() override {
    dsn_ = FreshDatabase();
    ASSERT_FALSE(dsn_.empty());
    // The empty braces give a default stop_token, which has no stop source behind it: the calls in
    // these tests are never asked to stop.
    auto st = Store::Open({}, dsn_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(st).value();
  }

  // Goes through the DSN and not through store_, so the answer does not depend on the code under
  // test.
  std::string q(std::string_view sql) { return QueryOne(dsn_, sql); }

  // A valid open attack without id or end time. The rates, such as 300000.25, are exact in binary
  // floating point, so rows read back can be compared with == and need no tolerance.
  AttackRow attack(std::string key, std::string cls = "volumetric-bps") {
    return AttackRow{.TargetKey = std::move(key),
                     .Class = std::move(cls),
                     .State = "detected",
                     .StartedAt = kT0,
                     .LastActive = kT0 + 10s,
                     .StartThresholdBps = 1e9,
                     .PeakBps = 2.5e9,
                     .PeakPps = 300000.25,
                     .PeakSrcs = 4096,
                     .Response = "flowspec"};
  }

  // Gives the attack's id, or 0 with the failure recorded. EXPECT lets the caller run on, so a
  // caller that needs the row wraps the call in ASSERT_GT(..., 0).
  int64_t insertAttack(const AttackRow& row) {
    auto ids = store_->InsertAttack({}, row);
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    return ids.has_value() ? ids->AttackID : 0;
  }

  std::string dsn_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, InsertAttackWritesTheRowAndItsFirstWave) {
  AttackRow row = attack("asset:web");
  row.ID = 777;  // ignored
  auto ids = store_->InsertAttack({}, row);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_GT(ids->AttackID, 0);
  EXPECT_GT(ids->WaveID, 0);

  auto open = store_->LoadOpenAttacks({});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  ASSERT_EQ(open->size(), 1u);
  // With the id filled in, the one comparison covers each field of AttackRow, including the absent
  // end time.
  row.ID = ids->AttackID;
  EXPECT_EQ((*open)[0], row);

  // The start time is compared inside the database, which prints the result as t, so the check
  // does not depend on the session's time zone or date format. The peaks must be those of the
  // attack row.
  EXPECT_EQ(q(fmt::format(
                "SELECT concat_ws('|', attack_id, started_at = '2024-03-01 12:34:56.789012Z',"
                " ended_at IS NULL, peak_bps, peak_pps, peak_srcs) FROM attack_wave WHERE id = {}",
                ids->WaveID)),
            fmt::format("{}|t|t|2500000000|300000.25|4096", ids->AttackID));
}

TEST_F(StoreTest, OneOpenAttackPerTargetAndClass) {
  ASSERT_GT(insertAttack(attack("10.0.0.1")), 0);
  // Another class of the same target is another attack.
  ASSERT_GT(insertAttack(attack("10.0.0.1", "syn-flood")), 0);

  // Same key and class as the first insert, which is still open. The counts below stay at 2 and 2,
  // so the refused call left neither an attack nor a wave.
  auto dup = store_->InsertAttack({}, attack("10.0.0.1"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Message().find("attack_open_uq"), std::string::npos)
      << dup.error().Message();
  EXPECT_EQ(q("SELECT count(*) FROM attack"), "2");
  EXPECT_EQ(q("SELECT count(*) FROM attack_wave"), "2");

  // Once ended, the target may be attacked again.
  AttackRow ended = attack("10.0.0.1");
  ended.State = "ended";
  ended.EndedAt = kT0 + 1h;
  ASSERT_GT(insertAttack(ended), 0);
  ASSERT_GT(insertAttack(attack("10.0.0.2")), 0);
}

TEST_F(StoreTest, InsertAttackLeavesNothingWhenTheWaveFails) {
  // The attack's peak of 2.5e9 breaks this constraint, so the wave insert fails while the attack
  // insert would succeed alone. An attack count of 0 then proves that both share one transaction.
  ExecSql(dsn_, "ALTER TABLE attack_wave ADD CONSTRAINT no_waves CHECK (peak_bps < 0)");
  auto ids = store_->InsertAttack({}, attack("10.0.0.1"));
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().Message().find("no_waves"), std::string::npos) << ids.error().Message();
  EXPECT_EQ(q("SELECT count(*) FROM attack"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM attack_wave"), "0");
}

TEST_F(StoreTest, UpdateAttackChangesOnlyTheLiveFields) {
  const AttackRow first = attack("2001:db8::/64");
  const int64_t id = insertAttack(first);
  // Each field gets a value different from the inserted one, so a column that is wrongly written,
  // or wrongly left alone, shows up below.
  AttackRow next = first;
  next.ID = id;
  next.TargetKey = "other";  // never changed after the insert
  next.Class = "reflection";
  next.StartedAt = kT0 + 5h;
  next.StartThresholdBps = 1;
  next.State = "ended";
  next.LastActive = kT0 + 2h;
  next.PeakBps = 9e9;
  next.PeakPps = 1e6;
  // 2147483647 is the largest value the 32-bit column takes; one more is refused, as
  // ValuesOutOfColumnRangeWriteNothing shows.
  next.PeakSrcs = std::numeric_limits<int32_t>::max();
  next.Response = "";
  next.EndedAt = kT0 + 3h;
  ASSERT_TRUE(store_->UpdateAttack({}, next).has_value());

  // The expected row: the new values, with the four fields that are fixed at insert put back.
  AttackRow want = next;
  want.TargetKey = first.TargetKey;
  want.Class = first.Class;
  want.StartedAt = first.StartedAt;
  want.StartThresholdBps = first.StartThresholdBps;
  // Read by SQL because LoadOpenAttacks leaves ended attacks out. LastActive is kT0 + 2h and
  // EndedAt kT0 + 3h, hence the interval of one hour.
  EXPECT_EQ(
      q(fmt::format("SELECT concat_ws('|', target_key, class, state, started_at = '2024-03-01 "
                    "12:34:56.789012Z', last_active = ended_at - interval '1 hour',"
                    " start_threshold_bps, peak_bps, peak_pps, peak_srcs, response) FROM attack"
                    " WHERE id = {}",
                    id)),
      "2001:db8::/64|volumetric-bps|ended|t|t|1000000000|9000000000|1000000|2147483647|");
  // Ended: no longer open.
  auto open = store_->LoadOpenAttacks({});
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->empty());

  // Reopen to read it back whole, then clear the end time again.
  want.State = "dormant";
  // An absent end time has to overwrite the stored one with NULL; an update that skipped absent
  // values would leave kT0 + 3h in the row and fail the comparison.
  want.EndedAt.reset();
  ASSERT_TRUE(store_->UpdateAttack({}, want).has_value());
  open = store_->LoadOpenAttacks({});
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0], want);

  // An unknown id updates nothing and is no error.
  want.ID = id + 1000;
  EXPECT_TRUE(store_->UpdateAttack({}, want).has_value());
}

TEST_F(StoreTest, WavesOpenAndClose) {
  const int64_t id = insertAttack(attack("k"));
  auto wave = store_->OpenWave({}, id, kT0 + 1min);
  ASSERT_TRUE(wave.has_value()) << wave.error().Message();
  // concat_ws skips NULL arguments, so without coalesce an open wave would print one field fewer.
  // The text is kept in a variable to run before and after CloseWave.
  const std::string row = fmt::format(
      "SELECT concat_ws('|', attack_id, extract(epoch from started_at), "
      "coalesce(extract(epoch from ended_at)::text, 'open'), peak_bps, peak_pps, peak_srcs)"
      " FROM attack_wave WHERE id = {}",
      *wave);
  // kT0 is 1709296496.789012 seconds after the epoch; one minute more gives 1709296556.789012. The
  // peaks are zero although the attack has some: a later wave does not inherit them.
  EXPECT_EQ(q(row), fmt::format("{}|1709296556.789012|open|0|0|0", id));

  ASSERT_TRUE(store_->CloseWave({}, *wave, kT0 + 2min, 12.5, 7.25, 3).has_value());
  EXPECT_EQ(q(row), fmt::format("{}|1709296556.789012|1709296616.789012|12.5|7.25|3", id));

  // Unknown wave: no error; unknown attack: the foreign key refuses it.
  EXPECT_TRUE(store_->CloseWave({}, *wave + 1000, kT0, 1, 1, 1).has_value());
  // The error is recognised by its SQLSTATE, which stays the same when the server words its
  // messages in another language.
  auto orphan = store_->OpenWave({}, id + 1000, kT0);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_NE(orphan.error().Message().find("SQLSTATE 23503"), std::string::npos)
      << orphan.error().Message();
}

TEST_F(StoreTest, LoadOpenAttacksSkipsEndedOnesAndKeepsIdOrder) {
  std::vector<int64_t> want;
  // Keys out of alphabetical order, with the ended attack in the middle, so that sorting by key or
  // failing to filter gives a different list.
  for (const char* key : {"c", "a", "ended", "b"}) {
    AttackRow row = attack(key);
    if (std::string_view(key) == "ended") {
      row.State = "ended";
      row.EndedAt = kT0 + 1h;
      insertAttack(row);
    } else {
      want.push_back(insertAttack(row));
    }
  }
  auto open = store_->LoadOpenAttacks({});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  std::vector<int64_t> got;
  for (const AttackRow& r : *open) {
    got.push_back(r.ID);
    EXPECT_FALSE(r.EndedAt.has_value());
  }
  EXPECT_EQ(got, want);
}

TEST_F(StoreTest, ValuesOutOfColumnRangeWriteNothing) {
  const int64_t id = insertAttack(attack("k"));
  // One past each limit: 2147483648 for the 32-bit source count, and 2^63 for the signed 64-bit
  // byte and packet counts, which arrive as uint64_t and could otherwise wrap to a negative
  // number.
  const int64_t too_many = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  const uint64_t too_big = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  // A second wave with zero peaks. The query at the end finds it by peak_bps = 0, which the
  // attack's first wave does not match.
  auto wave = store_->OpenWave({}, id, kT0);
  ASSERT_TRUE(wave.has_value());

  AttackRow big = attack("k2");
  big.PeakSrcs = too_many;
  AttackRow big_update = attack("k");
  big_update.ID = id;
  // The lower end as well: -2147483649. The subtraction is done in 64 bits because the 1 is an
  // int64_t.
  big_update.PeakSrcs = std::numeric_limits<int32_t>::min() - int64_t{1};
  // The first bin is valid and the second is not. A baseline_bin count of 0 shows that the good
  // one was not written either.
  const BaselineRow bins[] = {{"ok", kT0, 1, 1, 1, 1}, {"bad", kT0, 1, too_big, 1, 1}};

  struct Case {
    const char* name;
    Status st;
  };
  // The calls run here, while the array is being filled, in the order listed; the loop just
  // inspects their results.
  const Case cases[] = {
      {"insert attack", asStatus(store_->InsertAttack({}, big))},
      {"update attack", store_->UpdateAttack({}, big_update)},
      {"close wave", store_->CloseWave({}, *wave, kT0, 1, 1, too_many)},
      {"baseline bytes", store_->UpsertBaselineBin({}, "k", kT0, too_big, 1, 1, 1)},
      {"baseline batch", store_->UpsertBaselineBins({}, bins)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_NE(c.st.error().Message().find("out of range"), std::string::npos)
        << c.st.error().Message();
  }
  EXPECT_EQ(q("SELECT count(*) FROM attack"), "1");
  EXPECT_EQ(q("SELECT peak_srcs FROM attack"), "4096");
  // CloseWave was refused, so the wave must still be open with its peaks at zero; neither the end
  // time nor the valid rates may have been stored.
  EXPECT_EQ(q("SELECT peak_srcs FROM attack_wave WHERE ended_at IS NULL AND peak_bps = 0"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM baseline_bin"), "0");
}

TEST_F(StoreTest, TextWithNulIsRefused) {
  // The length is passed because a constructor given just the pointer would stop at the NUL and
  // make the plain key "a".
  const std::string key("a\0b", 3);
  auto st = store_->UpsertBaselineBin({}, key, kT0, 1, 1, 1, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(q("SELECT count(*) FROM baseline_bin"), "0");
}

TEST_F(StoreTest, BaselineBinsAddUpAndKeepPeaks) {
  // Counting whole hours from the epoch gives a time that is a whole UTC hour, as a bin requires;
  // 475000 is 2024-03-09 16:00.
  const Time hour = Time(std::chrono::hours(475000));
  ASSERT_TRUE(store_->UpsertBaselineBin({}, "k", hour, 100, 10, 5, 1).has_value());
  // Counts add and peaks compete one by one: 100 + 50 = 150 bytes and 10 + 20 = 30 packets, while
  // max(5, 9) = 9 and max(1, 0.5) = 1. The two peaks may therefore come from different calls.
  ASSERT_TRUE(store_->UpsertBaselineBin({}, "k", hour, 50, 20, 9, 0.5).has_value());
  EXPECT_EQ(q("SELECT concat_ws('|', bytes, pkts, max_bps, max_pps) FROM baseline_bin"),
            "150|30|9|1");
}

// The batch must leave exactly what the same bins written one by one leave.
TEST_F(StoreTest, BatchUpsertMatchesSingleUpserts) {
  // A second database: store_ gets the bins one by one, this one gets the same bins as batches,
  // and the tables are compared at the end.
  const std::string batch_dsn = FreshDatabase();
  auto batch = Store::Open({}, batch_dsn);
  ASSERT_TRUE(batch.has_value()) << batch.error().Message();

  const Time h0 = Time(std::chrono::hours(475000));
  const Time h1 = h0 + 1h;
  // The second round meets rows left by the first, so both inserting and adding are covered. For
  // "k" at h0 the sums are 100 + 50 + 25 = 175 bytes and 10 + 20 + 5 = 35 packets, with peaks 9
  // and 3. Quotes, backslashes, braces, commas and the word NULL have a meaning of their own in
  // PostgreSQL's array text, so keys holding them must come through unchanged.
  const std::vector<BaselineRow> rounds[] = {
      {{"k", h0, 100, 10, 5, 1}, {"k", h1, 1, 1, 1, 1}, {"asset:web", h0, 7, 7, 7, 7}},
      {
          // Same key and hour twice in one batch; odd key texts.
          {"k", h0, 50, 20, 9, 0.5},
          {"k", h0, 25, 5, 2, 3},
          {"quote\"back\\slash", h0, 1, 2, 3, 4},
          {"{brace},comma", h0, 1, 2, 3, 4},
          {"NULL", h0, 1, 2, 3, 4},
          {"", h0, 1, 2, 3, 4},
          {"Grüße 🙂", h0, 1, 2, 0.1, 1e-300},
          {"max", h1, uint64_t{std::numeric_limits<int64_t>::max()} - 1, 0, 1e308, 0},
      },
  };
  for (const auto& bins : rounds) {
    for (const BaselineRow& b : bins) {
      auto st = store_->UpsertBaselineBin({}, b.Key, b.Hour, b.Bytes, b.Pkts, b.PeakBps, b.PeakPps);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    auto st = (*batch)->UpsertBaselineBins({}, bins);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // The whole table as one string, a line per bin. The ORDER BY inside string_agg is needed
  // because rows otherwise come in no fixed order and equal tables could give different strings.
  const char* dump =
      "SELECT string_agg(concat_ws('|', target_key, hour_utc, bytes, pkts, max_bps, max_pps), "
      "E'\\n'"
      " ORDER BY target_key, hour_utc) FROM baseline_bin";
  EXPECT_EQ(QueryOne(batch_dsn, dump), q(dump));
  // Three bins from the first round and six new ones from the second; the two for "k" at h0 fall
  // into an existing bin. The count also rules out that two empty tables were found equal.
  EXPECT_EQ(q("SELECT count(*) FROM baseline_bin"), "9");

  // Overflowing the stored sum fails the whole batch.
  const BaselineRow overflow[] = {{"k", h0, 1, 1, 1, 1}, {"max", h1, 2, 0, 0, 0}};
  const std::string before = QueryOne(batch_dsn, dump);
  EXPECT_FALSE((*batch)->UpsertBaselineBins({}, overflow).has_value());
  EXPECT_EQ(QueryOne(batch_dsn, dump), before);
  // A batch without bins is a success, so callers need not test for it.
  EXPECT_TRUE((*batch)->UpsertBaselineBins({}, {}).has_value());
}

TEST_F(StoreTest, PruneBaselineKeepsTheCutOffHour) {
  const Time h0 = Time(std::chrono::hours(475000));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        store_->UpsertBaselineBin({}, "k", h0 + std::chrono::hours(i), 1, 1, 1, 1).has_value());
  }
  // The bins are at h0 to h0 + 3h. A cutoff of h0 + 2h removes the first two and keeps the bin
  // exactly at the cutoff.
  auto n = store_->PruneBaseline({}, h0 + 2h);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(q("SELECT count(*) FROM baseline_bin"), "2");
  // Nothing is older than h0, so the answer is a count of 0 and not an error.
  n = store_->PruneBaseline({}, h0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

TEST_F(StoreTest, InsertMitigationKeepsTheFirstRowPerRung) {
  const int64_t attack_id = insertAttack(attack("k"));
  auto first =
      store_->InsertMitigation({}, attack_id, "flowspec-rate", "proposed", "approve",
                               R"({"dst":"10.0.0.1/32",  "proto": [6]})", R"({"rate_bps": 0})");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_GT(*first, 0);
  // Same attack and rung but other values throughout. The 0 tells the caller that no row was made,
  // and the reads below show that the first row was not overwritten.
  auto again =
      store_->InsertMitigation({}, attack_id, "flowspec-rate", "active", "auto", "{}", "{}");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, 0);

  auto row = store_->MitigationByID({}, *first);
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->State, "proposed");
  EXPECT_EQ(row->Gate, "approve");
  EXPECT_EQ(row->Match, R"({"dst": "10.0.0.1/32", "proto": [6]})");  // as the database keeps it
  EXPECT_EQ(row->Action, R"({"rate_bps": 0})");
  EXPECT_FALSE(row->EngagedAt.has_value());

  // Errors carry the prefix; nothing is written.
  struct Case {
    const char* name;
    int64_t attack;
    const char* state;
    const char* match;
    const char* want;
  };
  const Case cases[] = {
      {"no such attack", attack_id + 100, "active", "{}",
       "insert mitigation: ERROR: insert or update"},
      {"bad state", attack_id, "engaged", "{}", "insert mitigation: ERROR: new row"},
      {"bad json", attack_id, "active", "{dst", "insert mitigation: ERROR: invalid input syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rung differs from the one already stored. With the same rung, the rule that answers 0
    // for an existing row could hide the error being looked for.
    auto id = store_->InsertMitigation({}, c.attack, "blackhole", c.state, "auto", c.match, "{}");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message().rfind(c.want, 0), 0u) << id.error().Message();
  }
  EXPECT_EQ(q("SELECT count(*) FROM mitigation"), "1");
}

TEST_F(StoreTest, MitigationStateChanges) {
  const int64_t attack_id = insertAttack(attack("k"));
  auto active =
      store_->InsertMitigation({}, attack_id, "flowspec-discard", "active", "auto", "{}", "{}");
  auto proposed =
      store_->InsertMitigation({}, attack_id, "blackhole", "proposed", "approve", "{}", "{}");
  ASSERT_TRUE(active.has_value() && proposed.has_value());

  // Engaged at insert: the database's clock.
  auto row = store_->MitigationByID({}, *active);
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->EngagedAt.has_value());
  // The engagement time comes from the database's clock and is compared with this process's clock,
  // so the margin is wide. It still tells the current time from kT0, which lies in 2024.
  EXPECT_LT(std::chrono::abs(*row->EngagedAt - std::chrono::system_clock::now()), 1h);

  // One change of state and what the row must hold after it. The steps are applied to the same
  // mitigation, so each starts from what the previous one left and their order matters.
  struct Step {
    const char* state;
    const char* note;
    Time at;
    const char* want_note;
    std::optional<Time> want_engaged;
    std::optional<Time> want_withdrawn;
  };
  // Going back to "proposed" does not clear the engagement time. The withdrawal time, in contrast
  // to the engagement time, is replaced on a further change: 3min for "withdrawn", then 4min for
  // "rejected".
  const Step steps[] = {
      {"active", "looks real", kT0, "looks real", kT0, std::nullopt},
      // A second change to active keeps the first engagement; an empty note keeps the note.
      {"active", "", kT0 + 1min, "looks real", kT0, std::nullopt},
      {"proposed", "", kT0 + 2min, "looks real", kT0, std::nullopt},
      {"withdrawn", "over", kT0 + 3min, "over", kT0, kT0 + 3min},
      {"rejected", "", kT0 + 4min, "over", kT0, kT0 + 4min},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.state);
    auto st = store_->SetMitigationState({}, *proposed, s.state, s.note, s.at);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto got = store_->MitigationByID({}, *proposed);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->State, s.state);
    EXPECT_EQ(got->Note, s.want_note);
    EXPECT_EQ(got->EngagedAt, s.want_engaged);
    EXPECT_EQ(got->WithdrawnAt, s.want_withdrawn);
  }

  // An unknown id is an error here, while UpdateAttack and CloseWave accept one silently.
  auto missing = store_->SetMitigationState({}, 424242, "active", "", kT0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "mitigation 424242 not found");
  auto bad = store_->SetMitigationState({}, *active, "gone", "", kT0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("set mitigation state: ERROR: new row", 0), 0u)
      << bad.error().Message();
}

TEST_F(StoreTest, MitigationByIdOfAMissingRow) {
  auto row = store_->MitigationByID({}, 31337);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().Message(), "mitigation 31337: no rows in result set");
  // The prefix must not hide the kind of error: callers test for kNoRows and do not compare text.
  EXPECT_TRUE(row.error().Is(kNoRows));
}

TEST_F(StoreTest, LiveMitigationsAreProposedAndActiveInIdOrder) {
  AttackRow a = attack("asset:web", "syn-flood");
  // Response and threshold differ from what attack() fills in, so the joined columns are known to
  // come from this attack.
  a.Response = "blackhole-only";
  a.StartThresholdBps = 123.5;
  const int64_t attack_id = insertAttack(a);
  std::vector<int64_t> want;
  // r1 and r5 stay "proposed", r2 is withdrawn, r3 rejected and r4 made active, so the expected
  // list is r1, r4, r5.
  for (const char* rung : {"r1", "r2", "r3", "r4", "r5"}) {
    auto id = store_->InsertMitigation({}, attack_id, rung, "proposed", "auto", "{}", "{}");
    ASSERT_TRUE(id.has_value());
    const std::string_view r = rung;
    if (r == "r2") {
      ASSERT_TRUE(store_->SetMitigationState({}, *id, "withdrawn", "", kT0).has_value());
    }
    if (r == "r3") {
      ASSERT_TRUE(store_->SetMitigationState({}, *id, "rejected", "", kT0).has_value());
    }
    if (r == "r4") {
      ASSERT_TRUE(store_->SetMitigationState({}, *id, "active", "", kT0).has_value());
    }
    if (r != "r2" && r != "r3") want.push_back(*id);
  }
  // Ending the attack must not drop its mitigations from the list: they are chosen by their own
  // state, and the joined columns show that the attack has ended.
  AttackRow ended = a;
  ended.ID = attack_id;
  ended.State = "ended";
  ended.EndedAt = kT0 + 1h;
  ASSERT_TRUE(store_->UpdateAttack({}, ended).has_value());

  auto live = store_->LiveMitigations({});
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  std::vector<int64_t> got;
  for (const MitigationRow& m : *live) {
    got.push_back(m.ID);
    EXPECT_EQ(m.AttackID, attack_id);
    EXPECT_EQ(m.TargetKey, "asset:web");
    EXPECT_EQ(m.Class, "syn-flood");
    EXPECT_EQ(m.AttackState, "ended");
    EXPECT_EQ(m.AttackEnded, kT0 + 1h);
    EXPECT_EQ(m.Response, "blackhole-only");
    EXPECT_EQ(m.AttackThresholdBps, 123.5);
  }
  EXPECT_EQ(got, want);

  // A failing query carries the prefix.
  ExecSql(dsn_, "ALTER TABLE mitigation RENAME COLUMN gate TO gate_renamed");
  auto broken = store_->LiveMitigations({});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message().rfind("live mitigations: ", 0), 0u)
      << broken.error().Message();
}

TEST_F(StoreTest, ConsoleReadsOfAttacksWavesAndMitigations) {
  // Two open attacks and two ended ones, inserted oldest first.
  std::vector<int64_t> ids;
  // The attacks share one StartedAt, so "newest first" in the lists below means last inserted
  // first. Open and ended ones alternate, so plain id order would not pass.
  for (const char* key : {"old-ended", "open-a", "new-ended", "open-b"}) {
    AttackRow row = attack(key);
    if (std::string_view(key).ends_with("ended")) {
      row.State = "ended";
      row.EndedAt = kT0 + 1h;
    }
    ids.push_back(insertAttack(row));
  }
  struct Case {
    std::string state;
    int limit;
    std::vector<int64_t> want;  // open first, then ended, each newest first
  };
  const Case cases[] = {
      {"", 10, {ids[3], ids[1], ids[2], ids[0]}},
      {"", 3, {ids[3], ids[1], ids[2]}},
      {"ended", 10, {ids[2], ids[0]}},
      {"detected", 10, {ids[3], ids[1]}},
      {"dormant", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " limit " + std::to_string(c.limit));
    auto rows = store_->RecentAttacks({}, c.state, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<int64_t> got;
    for (const AttackRow& r : *rows) got.push_back(r.ID);
    EXPECT_EQ(got, c.want);
  }

  auto one = store_->AttackByID({}, ids[1]);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  AttackRow want = attack("open-a");
  want.ID = ids[1];
  EXPECT_EQ(*one, want);
  auto missing = store_->AttackByID({}, 31337);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNoRows));
  EXPECT_EQ(missing.error().Message(), "attack 31337: no rows in result set");

  // The first wave came with the attack; a second one opens and the first
  // closes, listed in the order they began.
  auto second = store_->OpenWave({}, ids[1], kT0 + 5min);
  ASSERT_TRUE(second.has_value());
  auto waves = store_->AttackWaves({}, ids[1]);
  ASSERT_TRUE(waves.has_value()) << waves.error().Message();
  ASSERT_EQ(waves->size(), 2u);
  EXPECT_EQ((*waves)[0].StartedAt, kT0);
  EXPECT_EQ((*waves)[0].PeakBps, 2.5e9);
  EXPECT_EQ((*waves)[1].ID, *second);
  EXPECT_EQ((*waves)[1].StartedAt, kT0 + 5min);
  EXPECT_FALSE((*waves)[1].EndedAt.has_value());
  EXPECT_TRUE(store_->AttackWaves({}, 31337).value().empty());

  // Mitigations of several attacks, whatever their state.
  auto m1 = store_->InsertMitigation({}, ids[1], "flowspec", "active", "auto", "{}", "{}");
  auto m2 = store_->InsertMitigation({}, ids[3], "rtbh", "proposed", "approve", "{}", "{}");
  auto m3 = store_->InsertMitigation({}, ids[1], "rtbh", "proposed", "approve", "{}", "{}");
  ASSERT_TRUE(m1 && m2 && m3);
  ASSERT_TRUE(store_->SetMitigationState({}, *m3, "rejected", "not now", kT0).has_value());
  // Neither the order of the ids asked for, with the later attack first, nor the unknown 31337 may
  // affect the result.
  const int64_t both[] = {ids[3], ids[1], 31337};
  auto ms = store_->AttackMitigations({}, both);
  ASSERT_TRUE(ms.has_value()) << ms.error().Message();
  std::vector<int64_t> got;
  for (const MitigationRow& m : *ms) got.push_back(m.ID);
  EXPECT_EQ(got, (std::vector<int64_t>{*m1, *m3, *m2}));
  EXPECT_EQ((*ms)[1].State, "rejected");
  EXPECT_EQ((*ms)[1].Note, "not now");
  EXPECT_TRUE(store_->AttackMitigations({}, {}).value().empty());
}

TEST_F(StoreTest, TimesRoundTripToTheMicrosecond) {
  // Instants on both sides of the epoch, where a conversion that rounds towards zero would go
  // wrong: one microsecond before it, the epoch itself, a day and a microsecond before it, and the
  // last microsecond of 2099.
  const Time times[] = {kT0, Time(std::chrono::microseconds(-1)),
                        Time(std::chrono::microseconds(0)),
                        Time(std::chrono::microseconds(-86400000001)),
                        Time(std::chrono::microseconds(4102444799999999))};
  for (const Time t : times) {
    SCOPED_TRACE(t.time_since_epoch().count());
    // The time goes into the key because these attacks all stay open, and two with one key and
    // class would be refused. The newest has the highest id, so it is at the back of the list.
    AttackRow row = attack(fmt::format("t{}", t.time_since_epoch().count()));
    row.StartedAt = t;
    row.LastActive = t + 1us;
    const int64_t id = insertAttack(row);
    auto open = store_->LoadOpenAttacks({});
    ASSERT_TRUE(open.has_value());
    ASSERT_FALSE(open->empty());
    EXPECT_EQ(open->back().ID, id);
    EXPECT_EQ(open->back().StartedAt, t);
    EXPECT_EQ(open->back().LastActive, t + 1us);
  }
  // Finer than a microsecond is dropped towards the past.
  AttackRow row = attack("ns");
  // 999ns would become a full microsecond if rounded to the nearest; the stored time must be kT0.
  // The line compiles where system_clock counts in nanoseconds, as in libstdc++.
  row.StartedAt = kT0 + 999ns;
  insertAttack(row);
  auto open = store_->LoadOpenAttacks({});
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->back().StartedAt, kT0);
}

TEST_F(StoreTest, CallsAfterCloseFail) {
  store_->Close();
  auto st = store_->LoadOpenAttacks({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kClosed));
  // Closing again must do no harm, and the fixture then destroys the closed store.
  store_->Close();
}

}  // namespace
}  // namespace velmora::store
