/*
 * Builds each response body by writing members one after another into a local JsonWriter and
 * returning what Finish gives, so the order of calls is the order of the output and each Begin
 * needs its End. The attack list and the single attack share the helpers for attacks and
 * mitigations, which keeps those parts alike in both. The current time comes in as an argument
 * instead of being read from a clock, so equal inputs cover equal durations.
 */
#include "respond/console_json.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace velmora::respond {
namespace {

// Stored JSON text (a jsonb column), embedded as a value; null when empty.
void rawOrNull(JsonWriter& w, std::string_view json) {
  // A key must be followed by a value, so empty text becomes null. Other text is passed on without
  // parsing here and has to be one complete JSON value already.
  if (json.empty()) {
    w.Null();
  } else {
    w.Raw(json);
  }
}

// Writes members only; the caller opens and closes the object. AttacksJSON uses this to add
// "mitigations" to the same object, while AttackJSON closes it and puts them beside it.
void writeAttack(JsonWriter& w, const store::AttackRow& a, Time now) {
  const Time end = a.EndedAt.value_or(now);
  // Clamped because a start later than the end, such as one slightly ahead of now, would give a
  // negative duration. The fraction is cut off further down: 90.7 seconds is written as 90.
  const double duration = std::max(0.0, std::chrono::duration<double>(end - a.StartedAt).count());
  w.Key("id").Int(a.ID);
  w.Key("target_key").String(a.TargetKey);
  w.Key("class").String(a.Class);
  w.Key("state").String(a.State);
  w.Key("started_at").Time(a.StartedAt);
  w.Key("last_active").Time(a.LastActive);
  // Left out while the attack runs, not written as null, so readers must test for the member's
  // presence.
  if (a.EndedAt) w.Key("ended_at").Time(*a.EndedAt);
  w.Key("duration_s").Float(std::floor(duration));
  w.Key("peak_bps").Float(a.PeakBps);
  w.Key("peak_pps").Float(a.PeakPps);
  w.Key("peak_srcs").Int(a.PeakSrcs);
}

void writeMitigations(JsonWriter& w, const std::vector<ListedMitigation>& ms) {
  w.Key("mitigations").BeginArray();
  for (const ListedMitigation& m : ms) WriteMitigation(w, m);
  w.EndArray();
}

}  // namespace

void WriteMitigation(JsonWriter& w, const ListedMitigation& l) {
  const store::MitigationRow& m = l.Row;
  w.BeginObject();
  w.Key("id").Int(m.ID);
  w.Key("attack_id").Int(m.AttackID);
  w.Key("target_key").String(m.TargetKey);
  w.Key("class").String(m.Class);
  w.Key("attack_state").String(m.AttackState);
  w.Key("rung").String(m.Rung);
  w.Key("state").String(m.State);
  w.Key("gate").String(m.Gate);
  // Key runs first, as the argument, and hands back the writer, so the value written inside the
  // helper lands under it. Unlike "note" below, these members stay present as null when empty.
  rawOrNull(w.Key("match"), m.Match);
  rawOrNull(w.Key("action"), m.Action);
  if (!m.Note.empty()) w.Key("note").String(m.Note);
  w.Key("created_at").Time(m.CreatedAt);
  if (m.EngagedAt) w.Key("engaged_at").Time(*m.EngagedAt);
  // Beyond the stored row: what approving does, and (last) the exact entry
  // the signalling service receives while the rung is active.
  w.Key("does").String(l.Does);
  rawOrNull(w.Key("announces"), l.Announces);
  w.EndObject();
}

Result<std::string> AttacksJSON(const std::vector<AttackSummary>& attacks, Time now) {
  JsonWriter w;
  w.BeginObject().Key("attacks").BeginArray();
  for (const AttackSummary& s : attacks) {
    w.BeginObject();
    writeAttack(w, s.Attack, now);
    writeMitigations(w, s.Mitigations);
    w.EndObject();
  }
  w.EndArray().EndObject();
  // The result is returned whole, so a time that cannot be written reaches the caller as an error
  // instead of a partial body.
  return std::move(w).Finish();
}

std::vector<TimelineEntry> Timeline(const AttackDetail& d) {
  std::vector<TimelineEntry> out;
  out.push_back({d.Attack.StartedAt, "detected", "attack detected"});
  for (size_t i = 0; i < d.Waves.size(); ++i) {
    const store::WaveRow& wave = d.Waves[i];
    // The first wave gets no "began" entry, since "detected" already marks the start; index 1
    // yields "wave 2 began".
    if (i > 0) out.push_back({wave.StartedAt, "ongoing", fmt::format("wave {} began", i + 1)});
    // A wave still running adds no end entry.
    if (wave.EndedAt) {
      out.push_back({*wave.EndedAt, "dormant",
                     fmt::format("wave {} ended (peak {:.0f} bit/s, {:.0f} packets/s)", i + 1,
                                 wave.PeakBps, wave.PeakPps)});
    }
  }
  if (d.Attack.EndedAt) out.push_back({*d.Attack.EndedAt, "ended", "attack ended"});
  // Stability matters for equal times, which keep the order they were added in. With waves
  // 10:00-10:05 and 10:20-10:30 and the attack ending at 10:30, the result is detected, dormant,
  // ongoing, dormant, ended; an unstable sort could put "ended" before the last "dormant".
  std::stable_sort(out.begin(), out.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.At < b.At; });
  return out;
}

Result<std::string> AttackJSON(const AttackDetail& d, Time now) {
  JsonWriter w;
  w.BeginObject();
  w.Key("attack").BeginObject();
  writeAttack(w, d.Attack, now);
  w.EndObject();
  w.Key("evidence").BeginObject();
  w.Key("start_threshold_bps").Float(d.Attack.StartThresholdBps);
  w.Key("peak_bps").Float(d.Attack.PeakBps);
  w.Key("peak_pps").Float(d.Attack.PeakPps);
  w.Key("peak_srcs").Int(d.Attack.PeakSrcs);
  w.Key("waves").Int(static_cast<int64_t>(d.Waves.size()));
  w.Key("response").String(d.Attack.Response);
  w.EndObject();
  w.Key("transitions").BeginArray();
  for (const TimelineEntry& e : Timeline(d)) {
    w.BeginObject().Key("at").Time(e.At).Key("state").String(e.State);
    w.Key("what").String(e.What).EndObject();
  }
  w.EndArray();
  writeMitigations(w, d.Mitigations);
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> ExportersJSON(const std::vector<ExporterView>& exporters) {
  JsonWriter w;
  w.BeginObject().Key("exporters").BeginArray();
  for (const ExporterView& e : exporters) {
    w.BeginObject();
    w.Key("name").String(e.Name);
    // Null here, not omitted, so an exporter never heard from still has the same members as the
    // others.
    if (e.LastSeen) {
      w.Key("last_seen").Time(*e.LastSeen);
    } else {
      w.Key("last_seen").Null();
    }
    w.Key("records").Uint(e.Records);
    w.Key("records_per_s").Float(e.RecordsPerSec);
    w.Key("sampling_rate").Uint(e.SamplingRate);
    w.Key("errors").BeginObject();
    // The reasons themselves become member names, in the container's order; an exporter without
    // errors gives an empty object.
    for (const auto& [reason, n] : e.Errors) w.Key(reason).Uint(n);
    w.EndObject();
    w.Key("lost").BeginObject();
    w.Key("records").Uint(e.LostRecords);
    w.Key("datagrams").Uint(e.LostDatagrams);
    w.EndObject();
    w.Key("restarts").Uint(e.Restarts);
    w.Key("silent").Bool(e.Silent);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).Finish();
}

Result<std::string> HealthJSON(const HealthView& h) {
  JsonWriter w;
  w.BeginObject();
  w.Key("intake_per_s").Float(h.IntakePerSec);
  w.Key("records").Uint(h.Records);
  w.Key("losses").BeginObject();
  w.Key("socket_drops").Uint(h.SocketDrops);
  w.Key("unlisted").Uint(h.Unlisted);
  w.Key("decode_errors").Uint(h.DecodeErrors);
  w.EndObject();
  w.Key("ticks_skipped").Uint(h.TicksSkipped);
  w.Key("open_attacks").Int(h.OpenAttacks);
  w.Key("reload").String(h.Reload);
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> TrafficJSON(std::string_view target, const std::optional<TrafficSeries>& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("target").String(target);
  // Without a series there is no step to report, so 10 seconds is written to keep the member a
  // number.
  const auto step = s ? s->Step : std::chrono::seconds(10);
  w.Key("step_s").Float(std::chrono::duration<double>(step).count());
  // Covers both an absent series and one without points, where calling front() would be undefined.
  if (s && !s->Points.empty()) {
    w.Key("start").Time(s->Points.front().At);
  } else {
    w.Key("start").Null();
  }
  // The two arrays run in parallel, entry i of each coming from point i. Only the first point's
  // time is written, so points must be in order and one step apart for entry 3 at step 10 to mean
  // 30 seconds after the start.
  w.Key("pkts").BeginArray();
  if (s) {
    for (const TrafficPoint& p : s->Points) w.Uint(p.Pkts);
  }
  w.EndArray();
  w.Key("bytes").BeginArray();
  if (s) {
    for (const TrafficPoint& p : s->Points) w.Uint(p.Bytes);
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace velmora::respond
