/*
 * Builds the commands sent out for detections, attacks and mitigations, writes them as JSON and
 * reads the JSON replies. Each constructor derives the ID from the fields that identify the event,
 * so building a command again for the same event gives the same ID. EncodeCommand writes the
 * members in a fixed order and leaves out optional ones that are not set. DecodeReply goes the
 * other way and turns malformed input into an error result instead of letting the parser's
 * exception out.
 */
#include "enact/command.h"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace velmora::enact {
namespace {

// The name-based UUID of "velmora/command" in the URL namespace; fixed for
// the life of the process and identical in every process.
const Uuid& commandNamespace() {
  static const Uuid ns = NewSHA1(kUrlNamespace, "velmora/command");
  return ns;
}

std::string commandID(std::string_view idText) {
  return NewSHA1(commandNamespace(), idText).String();
}

// Rounds down, also before the epoch, where −1.5 s becomes −2. Fractions are dropped, so two start
// times within the same second lead to the same ID text.
int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The address and direction are written even when empty; the other members appear only when they
// have text.
void writeScope(JsonWriter& w, const Scope& s) {
  w.BeginObject();
  w.Key("ip").String(s.IP);
  if (!s.Group.empty()) w.Key("group").String(s.Group);
  if (!s.Prefix.empty()) w.Key("prefix").String(s.Prefix);
  w.Key("direction").String(s.Direction);
  if (!s.Service.empty()) w.Key("service").String(s.Service);
  w.EndObject();
}

void writeAttack(JsonWriter& w, const AttackInfo& a) {
  w.BeginObject();
  w.Key("transition").String(a.Transition);
  w.Key("state").String(a.State);
  w.Key("peak_bps").Float(a.PeakBps);
  w.Key("peak_pps").Float(a.PeakPps);
  w.Key("distinct_src").Int(a.DistinctSrc);
  w.Key("waves").Int(a.Waves);
  if (!a.Response.empty()) w.Key("response").String(a.Response);
  w.EndObject();
}

void writeMitigate(JsonWriter& w, const MitigateInfo& m) {
  w.BeginObject();
  w.Key("mitigation_id").Int(m.MitigationID);
  w.Key("rung").String(m.Rung);
  w.Key("op").String(m.Op);
  w.Key("match").BeginObject();
  w.Key("dst_prefix").String(m.Match.DstPrefix);
  // A 0 in this and the next three fields means no condition on it, so the member is left out.
  if (m.Match.Proto != 0) w.Key("proto").Uint(m.Match.Proto);
  if (m.Match.SrcPort != 0) w.Key("src_port").Uint(m.Match.SrcPort);
  if (m.Match.DstPort != 0) w.Key("dst_port").Uint(m.Match.DstPort);
  if (m.Match.TCPFlags != 0) w.Key("tcp_flags").Uint(m.Match.TCPFlags);
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Cuts the library's "[json.exception.…] " tag from the front and keeps the readable rest. Text
// without the tag, or with no "] " after it, is returned whole.
std::string DecoderMessage(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

Command NewCommand(DetectionCommand d) {
  Command c;
  // Time of sending, mode and confidence are not part of the ID, so a detection repeated for the
  // same window start keeps it. The key goes into the ID only and is not stored in the command.
  c.ID =
      commandID(fmt::format("{}|{}|{}|{}", d.Instance, d.Key, d.Class, unixSeconds(d.Window.From)));
  c.Instance = d.Instance;
  c.TS = d.TS;
  c.Action = d.Action;
  c.Scope = std::move(d.Scope);
  c.Mode = d.Mode;
  c.Class = d.Class;
  c.Confidence = d.Confidence;
  c.Evidence = std::move(d.Evidence);
  c.Window = d.Window;
  c.Profile = d.Profile;
  return c;
}

Command NewAttackCommand(std::string_view instance, Time ts, const AttackRef& attack,
                         std::string_view mode, detect::Evidence evidence, double confidence,
                         const Scope& scope, const AttackInfo& info) {
  std::string idText = fmt::format("{}|{}|{}|{}|{}", instance, attack.Key, attack.Class,
                                   unixSeconds(attack.StartedAt), info.Transition);
  // An attack can escalate more than once; the counter gives each step its own ID, where the other
  // transitions have one ID per attack.
  if (info.Transition == "escalation") idText = fmt::format("{}|{}", idText, attack.Escalations);
  Command c;
  c.ID = commandID(idText);
  c.Instance = instance;
  c.TS = ts;
  c.Action = "report-attack";
  c.Scope = scope;
  c.Mode = mode;
  c.Class = attack.Class;
  c.Confidence = confidence;
  c.Evidence = std::move(evidence);
  c.Window = Window{attack.StartedAt, attack.LastActive};
  c.Attack = info;
  return c;
}

Command NewMitigateCommand(std::string_view instance, Time ts, int64_t attackID,
                           std::string_view cls, const MitigateInfo& info, double confidence,
                           const Scope& scope) {
  Command c;
  // The ID depends on the attack, rung and operation but not on ts, so repeating the same step
  // gives the same ID.
  c.ID = commandID(fmt::format("{}|mitigate|{}|{}|{}", instance, attackID, info.Rung, info.Op));
  c.Instance = instance;
  c.TS = ts;
  c.Action = "mitigate-attack";
  c.Scope = scope;
  c.Mode = "enforce";
  c.Class = cls;
  c.Confidence = confidence;
  // A mitigation has no observation period, so the window has zero length at ts.
  c.Window = Window{ts, ts};
  c.Mitigate = info;
  return c;
}

void WriteEvidence(JsonWriter& w, const detect::Evidence& evidence) {
  // detect::Evidence is an ordered map, so members come out in ascending key
  // order.
  w.BeginObject();
  for (const auto& [key, value] : evidence) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Float(v);
          } else if constexpr (std::is_same_v<T, uint16_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
            w.BeginArray();
            for (int64_t x : v) w.Int(x);
            w.EndArray();
          } else {
            // A type added to the evidence variant without a branch here stops the build, unless
            // it is handled above.
            static_assert(std::is_same_v<T, std::string>);
            w.String(v);
          }
        },
        value);
  }
  w.EndObject();
}

velmora::Result<std::string> EncodeCommand(const Command& cmd) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(cmd.ID);
  w.Key("instance").String(cmd.Instance);
  w.Key("ts").Time(cmd.TS);
  w.Key("action").String(cmd.Action);
  w.Key("scope");
  writeScope(w, cmd.Scope);
  w.Key("mode").String(cmd.Mode);
  w.Key("class").String(cmd.Class);
  w.Key("confidence").Float(cmd.Confidence);
  w.Key("evidence");
  WriteEvidence(w, cmd.Evidence);
  w.Key("window").BeginObject();
  w.Key("from").Time(cmd.Window.From);
  w.Key("to").Time(cmd.Window.To);
  w.EndObject();
  if (!cmd.Profile.empty()) w.Key("profile").String(cmd.Profile);
  if (cmd.Attack) {
    w.Key("attack");
    writeAttack(w, *cmd.Attack);
  }
  if (cmd.Mitigate) {
    w.Key("mitigate");
    writeMitigate(w, *cmd.Mitigate);
  }
  w.EndObject();
  // The writer is given up here, and its result, with any error, goes straight to the caller.
  return std::move(w).Finish();
}

// Missing or null members keep the Reply defaults and unknown members are ignored, but a known
// member of the wrong type fails the whole reply.
Result<Reply> DecodeReply(std::string_view body) {
  // Catches an empty or blank body before parsing, so it gets this fixed message and not the
  // parser's.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(Error("unexpected end of JSON input"));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(DecoderMessage(e.what())));
  }
  if (!j.is_object()) return Failf("cannot decode a JSON {} as a result object", j.type_name());
  Reply r;
  if (auto it = j.find("outcome"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Failf("outcome: cannot decode a JSON {} as text", it->type_name());
    r.Outcome = it->get<std::string>();
  }
  if (auto it = j.find("block_id"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this branch must come first for the range check to run: 9223372036854775808 is
    // refused, one less is accepted.
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Failf("block_id: {} overflows a 64-bit integer", v);
      }
      r.BlockID = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      r.BlockID = it->get<int64_t>();
    } else {
      // Fractions end up here, and so does 1.0, because the parser stores it as a floating-point
      // number.
      return Failf("block_id: cannot decode a JSON {} as an integer", it->type_name());
    }
  }
  return r;
}

}  // namespace velmora::enact
