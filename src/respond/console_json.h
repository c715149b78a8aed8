// The JSON bodies of the console's read routes (see admin.h): attacks, one
// attack, the exporters, the daemon's health and a target's traffic.
//
// Each function gives one JSON object in compact form, members in a fixed
// order, times in RFC 3339 with the host's zone offset. They fail only for a
// time outside the years 0..9999. Plain functions of their arguments.
#pragma once

#include <chrono>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "respond/console_source.h"
#include "store/store.h"

namespace velmora::respond {

using Time = std::chrono::system_clock::time_point;

// One mitigation as GET /v0/mitigations lists it: the stored row's members,
// then "does" (what approving does, in words) and last "announces" (the
// entry the signalling service receives while the rung is active, or null).
void WriteMitigation(JsonWriter& w, const ListedMitigation& m);

// {"attacks":[...]}: each attack with its mitigations; durations up to now
// for attacks that have not ended.
Result<std::string> AttacksJSON(const std::vector<AttackSummary>& attacks, Time now);
// {"attack":{...},"evidence":{...},"transitions":[...],"mitigations":[...]}.
Result<std::string> AttackJSON(const AttackDetail& d, Time now);
// {"exporters":[...]}.
Result<std::string> ExportersJSON(const std::vector<ExporterView>& exporters);
// {"intake_per_s":...,"losses":{...},...}.
Result<std::string> HealthJSON(const HealthView& h);
// {"target":...,"step_s":10,"start":...,"pkts":[...],"bytes":[...]}; start
// null and the arrays empty when nothing is known of the target.
Result<std::string> TrafficJSON(std::string_view target, const std::optional<TrafficSeries>& s);

// One step of an attack's life as the store's rows tell it.
struct TimelineEntry {
  Time At;
  std::string State;  // the state the attack entered
  std::string What;   // what happened, in words
};
// The attack's start, each wave's beginning (from the second on) and end,
// and the attack's end, in time order.
std::vector<TimelineEntry> Timeline(const AttackDetail& d);

}  // namespace velmora::respond
