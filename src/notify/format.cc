/*
 * Turns an Event into the text a sink posts, in two independent ways. The JSON path writes
 * whichever fact members are set, in the order of the calls. The chat path goes by Kind, builds a
 * plain message, then escapes it for chat markup and for JSON. Kind and facts are not checked
 * against each other, so the chat path has a fallback wording where the facts are missing. No
 * state is kept between calls.
 */
#include "notify/format.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/json_writer.h"

namespace velmora::notify {

namespace {

using std::chrono::seconds;

// An empty text leaves the member out altogether, so readers have to treat these keys as optional.
// Members written without this helper appear even when empty or zero.
void optString(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

void writeAttack(JsonWriter& w, const AttackFacts& a) {
  w.Key("attack").BeginObject();
  w.Key("id").Int(a.ID);
  w.Key("target").String(a.Target);
  w.Key("class").String(a.Class);
  optString(w, "state", a.State);
  w.Key("peak_bps").Float(a.PeakBps);
  w.Key("peak_pps").Float(a.PeakPps);
  w.Key("peak_sources").Int(a.PeakSources);
  w.Key("started_at").Time(a.StartedAt, seconds(0));
  // The evidence is already JSON, so it goes in as a nested object; String would turn it into one
  // quoted text. It has to be well formed before it gets here.
  if (!a.EvidenceJSON.empty()) w.Key("evidence").Raw(a.EvidenceJSON);
  w.EndObject();
}

void writeMitigation(JsonWriter& w, const MitigationFacts& m) {
  w.Key("mitigation").BeginObject();
  w.Key("id").Int(m.ID);
  w.Key("attack_id").Int(m.AttackID);
  optString(w, "class", m.Class);
  w.Key("rung").String(m.Rung);
  w.Key("state").String(m.State);
  optString(w, "gate", m.Gate);
  optString(w, "target", m.Target);
  if (!m.MatchJSON.empty()) w.Key("match").Raw(m.MatchJSON);
  optString(w, "effect", m.Effect);
  optString(w, "note", m.Note);
  optString(w, "approve_command", m.ApproveCommand);
  optString(w, "console", m.ConsoleURL);
  w.EndObject();
}

// A rate in bits per second as an operator reads it: "2.5 Gbit/s".
std::string bitRate(double bps) {
  // Decimal units, tested from the largest down, with three significant digits: 2.5e9 gives "2.5
  // Gbit/s" and 1234567 gives "1.23 Mbit/s".
  if (bps >= 1e9) return fmt::format("{:.3g} Gbit/s", bps / 1e9);
  if (bps >= 1e6) return fmt::format("{:.3g} Mbit/s", bps / 1e6);
  if (bps >= 1e3) return fmt::format("{:.3g} kbit/s", bps / 1e3);
  return fmt::format("{:.3g} bit/s", bps);
}

std::string packetRate(double pps) {
  if (pps >= 1e6) return fmt::format("{:.3g} Mpps", pps / 1e6);
  if (pps >= 1e3) return fmt::format("{:.3g} kpps", pps / 1e3);
  return fmt::format("{:.3g} pps", pps);
}

// Escapes the three characters chat services read as markup.
std::string chatEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of an entity just written is not escaped again: < becomes
  // &lt; and not &amp;lt;.
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string attackText(std::string_view what, const AttackFacts& a) {
  return fmt::format("Attack {}: {} on {}, peak {}, {} (attack {})", what, a.Class, a.Target,
                     bitRate(a.PeakBps), packetRate(a.PeakPps), a.ID);
}

std::string mitigationText(const MitigationFacts& m) {
  std::string target = m.Target.empty() ? std::string("its target") : m.Target;
  // The class brings its own comma, which gives "(id 7, attack 42, volumetric-bps)", or "(id 7,
  // attack 42)" when it is empty.
  std::string s = fmt::format("Mitigation {}: {} for {} (id {}, attack {}{}{})", m.State, m.Rung,
                              target, m.ID, m.AttackID, m.Class.empty() ? "" : ", ", m.Class);
  if (!m.Effect.empty()) s += fmt::format("\n{}", m.Effect);
  if (!m.Note.empty()) s += fmt::format("\nNote: {}", m.Note);
  // Depends on the state text alone; the approval command below is printed whenever it is set,
  // whatever the state.
  if (m.State == "proposed") s += "\nIt waits for an operator's approval.";
  if (!m.ApproveCommand.empty()) s += fmt::format("\nApprove: {}", m.ApproveCommand);
  if (!m.ConsoleURL.empty()) s += fmt::format("\nConsole: {}", m.ConsoleURL);
  return s;
}

}  // namespace

Result<std::string> JsonBody(const Event& e) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(kJsonVersion);
  w.Key("event").String(EventKindText(e.Kind));
  w.Key("at").Time(e.At, seconds(0));
  optString(w, "instance", e.Instance);
  if (e.Attack) writeAttack(w, *e.Attack);
  if (e.Mitigation) writeMitigation(w, *e.Mitigation);
  if (e.Exporter) {
    w.Key("exporter").BeginObject();
    w.Key("sender").String(e.Exporter->Sender);
    // Goes through a double so that a fraction of a second is kept; 2m30s gives 150.
    w.Key("silence_seconds").Float(std::chrono::duration<double>(e.Exporter->Silence).count());
    if (e.Exporter->LastSeen) w.Key("last_seen").Time(*e.Exporter->LastSeen, seconds(0));
    w.EndObject();
  }
  if (e.Count) {
    w.Key("count").BeginObject();
    w.Key("new").Uint(e.Count->Count);
    w.Key("total").Uint(e.Count->Total);
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Finish();
}

std::string MessageText(const Event& e) {
  std::string body;
  // There is no default label, so a compiler with switch warnings points here when a kind is
  // added. Without a case of its own a kind leaves body empty.
  switch (e.Kind) {
    case EventKind::kAttackStarted:
    case EventKind::kAttackEscalated:
    case EventKind::kAttackEnded: {
      const std::string_view what = e.Kind == EventKind::kAttackStarted     ? "started"
                                    : e.Kind == EventKind::kAttackEscalated ? "escalated"
                                                                            : "ended";
      body = e.Attack ? attackText(what, *e.Attack) : fmt::format("Attack {}", what);
      break;
    }
    case EventKind::kMitigationProposed:
    case EventKind::kMitigationActive:
    case EventKind::kMitigationWithdrawn:
    case EventKind::kMitigationRejected:
      body = e.Mitigation ? mitigationText(*e.Mitigation)
                          : fmt::format("Mitigation event {}", EventKindText(e.Kind));
      break;
    case EventKind::kIntakeLoss:
      // Count is optional, so a missing one reads as 0 instead of an empty optional being
      // dereferenced.
      body = fmt::format("Intake losses: {} flow datagrams dropped by the kernel ({} since start)",
                         e.Count ? e.Count->Count : 0, e.Count ? e.Count->Total : 0);
      break;
    case EventKind::kTickSkipped:
      body = fmt::format(
          "Ticks skipped: {} detection ticks fell due while the previous one ran ({} "
          "since start)",
          e.Count ? e.Count->Count : 0, e.Count ? e.Count->Total : 0);
      break;
    case EventKind::kEnactFailed:
      body = fmt::format(
          "Enactment failures: {} commands or mitigation steps did not reach the policy or "
          "signalling service ({} since start); see the log",
          e.Count ? e.Count->Count : 0, e.Count ? e.Count->Total : 0);
      break;
    case EventKind::kExporterSilent:
    case EventKind::kExporterBack: {
      const std::string sender = e.Exporter ? e.Exporter->Sender : std::string("?");
      const std::string silence = e.Exporter ? FormatDuration(e.Exporter->Silence) : "?";
      body = e.Kind == EventKind::kExporterSilent
                 ? fmt::format("Exporter {} silent: no flow datagrams for {}", sender, silence)
                 : fmt::format("Exporter {} back after {} of silence", sender, silence);
      break;
    }
  }
  // The instance goes in front of every kind's text, as in "[edge-1] Attack started: ...".
  return e.Instance.empty() ? body : fmt::format("[{}] {}", e.Instance, body);
}

std::string SlackBody(const Event& e) {
  std::string out = "{\"text\":";
  // Chat escaping works on the plain text, then AppendJsonString adds the quotes and encodes the
  // line breaks between the message parts. Parsing the JSON therefore gives back the text with its
  // chat entities still in place.
  AppendJsonString(out, chatEscape(MessageText(e)));
  out += '}';
  return out;
}

}  // namespace velmora::notify
