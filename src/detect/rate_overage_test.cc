/*
 * Runs the rate detector on a ladder of three profiles and checks which keys it reports, with what
 * confidence and with which proposed profile. The helpers turn a wanted rate into a byte count for
 * a 300-second horizon and map fixed keys to profiles, so a row can be written in Mbit/s. Further
 * tests cover the evidence, a longer horizon and the use of the profile callback.
 */
#include "detect/rate_overage.h"

#include "detect/testing/findings.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;
using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

// Bytes that average `mbps` over a 300-second horizon.
uint64_t bytesFor(double mbps) { return static_cast<uint64_t>(mbps * 1e6 / 8 * 300); }

// 20 Mbit/s becomes 20 × 10^6 / 8 × 300 = 750,000,000 bytes. The source decides whether the
// detector looks at the key at all; the kind is set to match it.
window::KeyStats groupStats(double mbps, groups::Source source = groups::Source::kEnrichment) {
  window::KeyStats s;
  s.Bytes = bytesFor(mbps);
  s.Kind = source == groups::Source::kSingle ? groups::Kind::kSingle : groups::Kind::kGroup;
  s.Source = source;
  return s;
}

// The default factor of 0 stands for an unset one, which the detector treats as 1.
config::RateOverageDetector ladder(double factor = 0) {
  return {.Profiles = {{"a", 10}, {"b", 20}, {"c", 50}}, .OverageFactor = factor};
}

// Profiles by key: "on-a" is on profile a, and so on; "unknown" names a
// profile that is not a step; anything else has no profile.
std::string profileOf(const groups::Key& key) {
  if (key == "on-a") return "a";
  if (key == "on-b") return "b";
  if (key == "on-c") return "c";
  // A non-empty name that is missing from the ladder takes a different path than an empty name: it
  // gets as far as the lookup and fails there.
  if (key == "unknown") return "gold";
  return "";
}

TEST(RateOverage, LadderAndCurve) {
  struct Row {
    std::string name;
    double factor;
    groups::Key key;
    window::KeyStats stats;
    std::optional<double> want;
    std::string want_profile;
  };
  // The curve saturates at three times the threshold: 15 against 10 gives 0.5 + 0.5 × 0.5 / 2 =
  // 0.625. The factor scales the threshold, not the observed rate: with 0.5 the bar for profile a
  // is 5, so 10 is double and gives 0.75. Rows that expect no report use 1000 where the rate must
  // not be the reason.
  const Row rows[] = {
      {"double the rate", 0, "on-a", groupStats(20), 0.75, "b"},
      {"one and a half", 0, "on-a", groupStats(15), 0.625, "b"},
      {"at the rate", 0, "on-a", groupStats(10), 0.5, "b"},
      {"three times", 0, "on-a", groupStats(30), 1.0, "b"},
      {"far above", 0, "on-a", groupStats(1000), 1.0, "b"},
      {"below the rate", 0, "on-a", groupStats(9.99), std::nullopt, ""},
      {"middle step proposes last", 0, "on-b", groupStats(40), 0.75, "c"},
      {"last step has no next", 0, "on-c", groupStats(1000), std::nullopt, ""},
      {"profile not a step", 0, "unknown", groupStats(1000), std::nullopt, ""},
      {"no profile", 0, "no-profile", groupStats(1000), std::nullopt, ""},
      {"single address", 0, "on-a", groupStats(1000, groups::Source::kSingle), std::nullopt, ""},
      {"folded prefix", 0, "on-a", groupStats(1000, groups::Source::kFold), std::nullopt, ""},
      {"factor 2 raises the bar", 2, "on-a", groupStats(20), 0.5, "b"},
      {"factor 2 below", 2, "on-a", groupStats(19), std::nullopt, ""},
      {"factor 0.5 lowers the bar", 0.5, "on-a", groupStats(10), 0.75, "b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewRateOverage(ladder(r.factor), 300s, profileOf);
    auto f = d->Eval(r.key, r.stats);
    // Must stop the test on a mismatch, because *r.want is read below.
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "rate-overage");
    EXPECT_EQ(f->Profile, r.want_profile);
  }
}

TEST(RateOverage, Evidence) {
  auto d = NewRateOverage(ladder(), 300s, profileOf);
  // 20 Mbit/s is double the 10 of profile a, well clear of the threshold.
  auto f = d->Eval("on-a", groupStats(20));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Evidence.size(), 4u);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "observed_mbps"), 20.0);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "current_profile"), "a");
  EXPECT_EQ(EvidenceAs<std::string>(*f, "proposed_profile"), "b");
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "window_seconds"), 300.0);
}

TEST(RateOverage, AveragesOverTheWholeHorizon) {
  // The same bytes over a horizon twice as long is half the rate.
  auto d = NewRateOverage(ladder(), 600s, profileOf);
  // 40 Mbit/s over 300 s are 1,500,000,000 bytes, which spread over 600 s make 20 Mbit/s, twice
  // the rate of profile a.
  auto f = d->Eval("on-a", groupStats(40));
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "observed_mbps"), 20.0);
  EXPECT_DOUBLE_EQ(f->Confidence, 0.75);
}

TEST(RateOverage, AsksProfileOfOnlyForEnrichmentKeys) {
  int calls = 0;
  groups::Key seen;
  // The lambda holds calls and seen by reference, so both are declared before the detector and
  // outlive it.
  auto d = NewRateOverage(ladder(), 300s, [&](const groups::Key& k) {
    ++calls;
    seen = k;
    return std::string("a");
  });
  // The rate is far above the ladder's first step, so the source alone must stop this key, and it
  // must do so before the callback is asked.
  EXPECT_FALSE(d->Eval("198.51.100.1", groupStats(100, groups::Source::kSingle)).has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(d->Eval("cust-7", groupStats(100)).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "cust-7");
}

TEST(RateOverage, WithoutProfileOfReportsNothing) {
  // nullptr makes an empty std::function; calling it would throw std::bad_function_call, so the
  // detector has to test for it first.
  auto d = NewRateOverage(ladder(), 300s, nullptr);
  EXPECT_FALSE(d->Eval("on-a", groupStats(1000)).has_value());
}

}  // namespace
}  // namespace velmora::detect
