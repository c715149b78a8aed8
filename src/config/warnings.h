// Warnings about a configuration file: what loading accepts but an operator
// most likely did not mean.
//
// Loading stays lenient: a key that no setting names is skipped, and a
// negative threshold or rate is used as written. Each such finding becomes
// one Warning, which the daemon logs at start-up and `velmorad -check`
// reports:
//   unknown configuration key detectors.scan.distinct_dst_treshold (did you mean
//   distinct_dst_threshold?) negative configuration value attack.syn_flood.floor_kpps: -5
// Pure functions over plain values; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::config {

struct Warning {
  std::string text;  // the whole message, as logged
  int line = 0;      // the line of the file it concerns (from 1); 0 when none
};

// The finding classes of the detection axis: the class keys of `decision`.
inline constexpr std::string_view kDetectionClasses[] = {"scan-fanout", "smtp-fanout",
                                                         "bruteforce-fanout", "rate-overage"};
// The attack classes: the keys of `respond.templates`.
inline constexpr std::string_view kAttackClasses[] = {"volumetric-bps", "volumetric-pps",
                                                      "syn-flood", "reflection"};

// The known name closest to name by edit distance (insertions, deletions,
// substitutions and swaps of neighbours each count 1), when it is close
// enough to be a slip of the keyboard: at most 1 edit for names of up to 4
// characters, 2 up to 11, 3 beyond, and fewer edits than the name has
// characters. Ties go to the earlier known name. Empty when none is close.
std::string_view Nearest(std::string_view name, std::span<const std::string_view> known);

// "unknown configuration key <path> (did you mean <nearest>?)", without the
// parenthesis when nearest is empty.
std::string UnknownKeyText(std::string_view path, std::string_view nearest);

// "negative configuration value <path>: <value as written>".
std::string NegativeValueText(std::string_view path, std::string_view value);

}  // namespace velmora::config
