/*
 * Checks two independent halves of the configuration warnings: Nearest, which suggests a known key
 * for a mistyped one, and the functions that build the warning text. The text tests pass their
 * suggestion in as a literal, so a change in matching cannot break them.
 */
#include "config/warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::config {
namespace {

TEST(Nearest, SlipsOfTheKeyboard) {
  constexpr std::string_view kScan[] = {"distinct_dst_threshold", "group_distinct_dst_threshold"};
  constexpr std::string_view kSender[] = {"ip", "name", "sampling_rate"};
  constexpr std::string_view kTop[] = {"instance", "listen_addr", "attack", "assets"};
  constexpr std::string_view kTwins[] = {"rate_in", "rate_on"};
  struct Row {
    std::string name;
    std::string key;
    std::span<const std::string_view> known;
    std::string want;
  };
  // An empty want means no suggestion. "nmae" and "nme_" both have four letters, and without swaps
  // both would be two edits from "name". Only the first gets a suggestion, so swapped neighbours
  // must count as one edit. The limit for long names lies between "distinct_dest_treshhold" (drop
  // e, add h, drop h: three) and "listenaddress" (add _, drop e, s, s: four).
  const Row rows[] = {
      {"a letter left out", "distinct_dst_treshold", kScan, "distinct_dst_threshold"},
      {"neighbours swapped", "nmae", kSender, "name"},
      {"a letter changed", "instanse", kTop, "instance"},
      {"case counts as an edit", "Instance", kTop, "instance"},
      {"three edits in a long name", "distinct_dest_treshhold", kScan, "distinct_dst_threshold"},
      {"the closer of two", "group_distinct_dst_treshold", kScan, "group_distinct_dst_threshold"},
      {"ties go to the first", "rate_un", kTwins, "rate_in"},
      {"too far", "frobnicate", kTop, ""},
      {"two edits in a short name", "nme_", kSender, ""},
      {"a one-letter key is never close", "x", kSender, ""},
      {"two letters, one edit", "id", kSender, "ip"},
      {"four edits", "listenaddress", kTop, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::string(Nearest(r.key, r.known)), r.want);
  }
}

// The unknown key is shown with its full path, the suggestion as a bare name. An empty suggestion
// drops the whole parenthesis.
TEST(WarningText, Forms) {
  EXPECT_EQ(UnknownKeyText("detectors.scan.distinct_dst_treshold", "distinct_dst_threshold"),
            "unknown configuration key detectors.scan.distinct_dst_treshold (did you mean "
            "distinct_dst_threshold?)");
  EXPECT_EQ(UnknownKeyText("frobnicate", ""), "unknown configuration key frobnicate");
  EXPECT_EQ(NegativeValueText("attack.syn_flood.floor_kpps", "-5"),
            "negative configuration value attack.syn_flood.floor_kpps: -5");
}

}  // namespace
}  // namespace velmora::config
