/*
 * Runs Decider through sequences of decisions, failures and clean-ups at made-up times counted
 * from a fixed noon, so nothing sleeps or reads the clock. Within a test the calls share one
 * cooldown memory, so their order matters: an emitted decision sets the time that later calls are
 * measured against. Most checks look at Emit alone; a few compare the whole Decision to show which
 * policy values come with it.
 */
#include "decide/decider.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::decide {
namespace {

using namespace std::chrono_literals;

// 12:00:00 on some day, as a tick time.
const Time kNoon = Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 12h;

// The other fields keep their defaults, which is enough because Decide reads only the class.
detect::Finding finding(std::string cls) { return detect::Finding{.Class = std::move(cls)}; }

// Both classes get the same cooldown, so when their results differ, it is the memory per pair that
// differs and not the policy. Tests that need unequal cooldowns change one class afterwards.
config::DecisionConfig policies(Duration cooldown) {
  config::DecisionConfig cfg;
  cfg.Window = 300s;
  cfg.Classes["scan-fanout"] = {
      .Mode = "enforce", .Service = "internet", .Action = "block-service", .Cooldown = cooldown};
  cfg.Classes["smtp-fanout"] = {
      .Mode = "enforce", .Service = "smtp", .Action = "block-service", .Cooldown = cooldown};
  return cfg;
}

TEST(Decider, CooldownSequence) {
  struct Step {
    Duration at;  // after noon
    bool want;
  };
  struct Row {
    std::string name;
    Duration cooldown;
    std::vector<Step> steps;
  };
  // The limit is inclusive: a finding is dropped while the elapsed time is less than the cooldown.
  // In the first row 4min 50s is dropped and leaves the record at noon, so 5min emits and becomes
  // the new record, and 9min 50s is again only 4min 50s later. With a negative cooldown an elapsed
  // time of 0 is not less than -1min, so it emits. When the clock steps back, the elapsed time is
  // -1min, which is less than 1min, so the finding is dropped and the later record stays.
  const Row rows[] = {
      {"five minutes: suppressed one does not extend",
       5min,
       {{0s, true}, {4min + 50s, false}, {5min, true}, {9min + 50s, false}, {10min, true}}},
      {"no cooldown: every tick", 0s, {{0s, true}, {10s, true}, {20s, true}, {30s, true}}},
      {"same instant twice with no cooldown", 0s, {{0s, true}, {0s, true}}},
      {"negative cooldown: every finding", -1min, {{0s, true}, {0s, true}, {10s, true}}},
      {"one nanosecond short", 1min, {{0s, true}, {1min - 1ns, false}, {1min, true}}},
      {"clock stepping back stays suppressed", 1min, {{1min, true}, {0s, false}, {2min, true}}},
  };
  // Forgetting expired pairs before every decision changes nothing.
  for (const bool forget : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + (forget ? " (forgetting)" : ""));
      // A new Decider for each row and each pass, since a record left by the row before would
      // suppress the first step.
      Decider d = NewDecider(policies(r.cooldown));
      for (const Step& s : r.steps) {
        SCOPED_TRACE(FormatDuration(s.at));
        // Forget drops an entry at an elapsed time equal to the cooldown, exactly where Decide
        // starts to emit again. If the two limits differed, the forgetting pass would give other
        // results.
        if (forget) d.Forget(kNoon + s.at);
        EXPECT_EQ(d.Decide(kNoon + s.at, "198.51.100.7", finding("scan-fanout")).Emit, s.want);
      }
    }
  }
}

// Keys that fire once and never again (rotating sources) leave the memory once
// their class's cooldown has passed; pairs still cooling down stay.
TEST(Decider, ForgetDropsOnlyExpiredPairs) {
  // Unequal cooldowns show that Forget measures each entry by its own class.
  config::DecisionConfig cfg = policies(5min);
  cfg.Classes["smtp-fanout"].Cooldown = 1h;
  Decider d(cfg);
  // Key i is recorded i seconds after noon, so the entries run out one by one. The keys only have
  // to differ, so it does not matter that i goes beyond a valid last octet.
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(d.Decide(kNoon + i * 1s, key, finding("scan-fanout")).Emit);
  }
  ASSERT_TRUE(d.Decide(kNoon, "k", finding("smtp-fanout")).Emit);
  EXPECT_EQ(d.Entries(), 1001u);

  // The time is noon + 799s, so key i is 799 - i seconds old. That is at least 300 for i up to
  // 499, which leaves 500 scan keys and the one smtp pair. Key 500 is 299 seconds old and still
  // suppressed.
  d.Forget(kNoon + 5min + 499s);  // keys 0 to 499 have run out
  EXPECT_EQ(d.Entries(), 501u);
  EXPECT_FALSE(d.Decide(kNoon + 5min + 499s, "198.51.100.500", finding("scan-fanout")).Emit);
  // The last scan key was recorded at 999s and ran out at 1299s, so only the smtp pair with its
  // one-hour cooldown is left.
  d.Forget(kNoon + 59min);
  EXPECT_EQ(d.Entries(), 1u);
  EXPECT_FALSE(d.Decide(kNoon + 59min, "k", finding("smtp-fanout")).Emit);
  d.Forget(kNoon + 1h);
  EXPECT_EQ(d.Entries(), 0u);
}

// The zero cooldown lets the same instant emit twice. The second comparison shows that the first
// decision copied the policy's strings and did not move them out. An empty Service is passed on as
// it is.
TEST(Decider, GivesPolicyValuesUnchanged) {
  config::DecisionConfig cfg;
  cfg.Classes["rate-overage"] = {
      .Mode = "advise", .Service = "", .Action = "set-rate-profile", .Cooldown = 0s};
  Decider d(cfg);
  EXPECT_EQ(
      d.Decide(kNoon, "cust-1", finding("rate-overage")),
      (Decision{.Emit = true, .Mode = "advise", .Service = "", .Action = "set-rate-profile"}));
  EXPECT_EQ(
      d.Decide(kNoon, "cust-1", finding("rate-overage")),
      (Decision{.Emit = true, .Mode = "advise", .Service = "", .Action = "set-rate-profile"}));
}

// Compares the whole Decision, so policy strings given along with Emit = false would fail too.
TEST(Decider, SuppressedDecisionIsEmpty) {
  Decider d(policies(5min));
  ASSERT_TRUE(d.Decide(kNoon, "k", finding("smtp-fanout")).Emit);
  EXPECT_EQ(d.Decide(kNoon + 1min, "k", finding("smtp-fanout")), Decision{});
}

TEST(Decider, UnknownClassNeverEmitsAndLeavesNoEntry) {
  config::DecisionConfig without;
  without.Classes["scan-fanout"] = {
      .Mode = "enforce", .Service = "", .Action = "block-service", .Cooldown = 1h};
  Decider d(without);
  EXPECT_EQ(d.Decide(kNoon, "k", finding("bruteforce-fanout")), Decision{});
  EXPECT_EQ(d.Decide(kNoon + 10s, "k", finding("bruteforce-fanout")), Decision{});

  // After a restart with the class configured, it emits at once.
  config::DecisionConfig with = without;
  with.Classes["bruteforce-fanout"] = {
      .Mode = "enforce", .Service = "ssh", .Action = "block-service", .Cooldown = 1h};
  // The policies are fixed at construction, so a new class needs a new Decider, which also starts
  // with an empty memory.
  Decider restarted(with);
  EXPECT_TRUE(restarted.Decide(kNoon + 20s, "k", finding("bruteforce-fanout")).Emit);
  EXPECT_FALSE(restarted.Decide(kNoon + 30s, "k", finding("bruteforce-fanout")).Emit);
}

TEST(Decider, PairsCoolDownIndependently) {
  Decider d(policies(5min));
  EXPECT_TRUE(d.Decide(kNoon, "a", finding("scan-fanout")).Emit);
  EXPECT_TRUE(d.Decide(kNoon, "a", finding("smtp-fanout")).Emit);  // other class
  EXPECT_TRUE(d.Decide(kNoon, "b", finding("scan-fanout")).Emit);  // other key
  EXPECT_FALSE(d.Decide(kNoon + 1min, "a", finding("scan-fanout")).Emit);
  EXPECT_FALSE(d.Decide(kNoon + 1min, "a", finding("smtp-fanout")).Emit);
  EXPECT_FALSE(d.Decide(kNoon + 1min, "b", finding("scan-fanout")).Emit);
  // A key that is a prefix of another, and a class that could join with it,
  // stay distinct pairs.
  EXPECT_TRUE(d.Decide(kNoon + 1min, "ab", finding("scan-fanout")).Emit);
  // Exactly five minutes after the record at noon; the finding dropped at 1min did not move it.
  EXPECT_TRUE(d.Decide(kNoon + 5min, "a", finding("scan-fanout")).Emit);
}

TEST(Decider, ReadsOnlyTheClass) {
  Decider d(policies(5min));
  detect::Finding f = finding("scan-fanout");
  f.Confidence = 0.9;
  f.Profile = "gold";
  f.Evidence.emplace("distinct_dst", int64_t{5});
  // The second finding lacks the confidence, profile and evidence of the first but is still
  // suppressed, so none of them is part of the pair.
  EXPECT_TRUE(d.Decide(kNoon, "k", f).Emit);
  EXPECT_FALSE(d.Decide(kNoon + 1s, "k", finding("scan-fanout")).Emit);
}

}  // namespace
}  // namespace velmora::decide

namespace velmora::decide {
namespace {

TEST(Decider, AFailedCommandIsRetriedOnlyWhereTheClassSaysSo) {
  struct Row {
    const char* name;
    Duration retry;
    bool wantAt10m;  // decided again ten minutes after the failure
  };
  // With a retry after 5min and a cooldown of 1h, Failed moves the record back 55min. At 4min the
  // pair then counts as 59min old and is dropped; at 10min it counts as 65min old and emits. A
  // retry of 0, or one not shorter than the cooldown, leaves the record at noon.
  const Row rows[] = {
      {"absent: the whole cooldown", Duration(0), false},
      {"five minutes", 5min, true},
      {"not shorter than the cooldown", 2h, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::DecisionConfig cfg = policies(1h);
    cfg.Classes["scan-fanout"].RetryFailedAfter = r.retry;
    Decider d(cfg);
    ASSERT_TRUE(d.Decide(kNoon, "192.0.2.1", finding("scan-fanout")).Emit);
    ASSERT_TRUE(d.Decide(kNoon, "192.0.2.2", finding("scan-fanout")).Emit);
    // The time must be the one the pair was decided at, because Failed ignores a time that differs
    // from the record. The second key is never reported as failed and serves as the control.
    d.Failed(kNoon, "192.0.2.1", "scan-fanout");
    EXPECT_FALSE(d.Decide(kNoon + 4min, "192.0.2.1", finding("scan-fanout")).Emit);
    EXPECT_EQ(d.Decide(kNoon + 10min, "192.0.2.1", finding("scan-fanout")).Emit, r.wantAt10m);
    // A pair whose command went through keeps its whole cooldown.
    EXPECT_FALSE(d.Decide(kNoon + 10min, "192.0.2.2", finding("scan-fanout")).Emit);
    // The retry's own success starts a whole cooldown again.
    if (r.wantAt10m) {
      EXPECT_FALSE(d.Decide(kNoon + 20min, "192.0.2.1", finding("scan-fanout")).Emit);
    }
  }
}

}  // namespace
}  // namespace velmora::decide
