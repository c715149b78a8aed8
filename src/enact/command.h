// Commands for the Dravel policy service.
//
// Everything the daemon asks the policy service to do travels as a Command,
// posted as one JSON object to POST /v0/commands. Three kinds exist:
//   - detection commands (NewCommand): a source or group misbehaves;
//   - attack commands (NewAttackCommand): a lifecycle transition of an attack
//     on a protected destination;
//   - mitigation commands (NewMitigateCommand): a mitigation rung the policy
//     service applies or removes itself.
// Each constructor gives the command a deterministic id: the version-5 UUID of
// an id text (instance, key or attack, class, ...) in a fixed namespace, so one
// logical command carries the same id on every delivery, across restarts and
// hosts.
//
// Commands are plain values made per use; all functions here are pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "detect/detect.h"
#include "groups/key.h"

namespace velmora::enact {

// Points in time are local-clock readings; JSON carries them with the host's
// zone offset at that time.
using Time = std::chrono::system_clock::time_point;

// What a command is about.
struct Scope {
  // An address in text form: the key's address, or a representative member
  // address of a group or prefix. Always written, also when empty.
  std::string IP{};
  std::string Group{};   // a customer group id; left out when empty
  std::string Prefix{};  // CIDR text; left out when empty
  // "from-src" (detection commands) or "to-dst" (attack and mitigation).
  std::string Direction{};
  std::string Service{};  // the class policy's service; left out when empty
};

// The time span a command is based on.
struct Window {
  Time From{};
  Time To{};
};

// The attack side of an attack command.
struct AttackInfo {
  std::string Transition{};  // "start", "escalation" or "end"
  std::string State{};       // the state after the transition
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t DistinctSrc = 0;
  int64_t Waves = 0;
  std::string Response{};  // left out when empty
};

// The traffic a mitigation rung matches. Zero fields are left out.
struct MitigateMatch {
  std::string DstPrefix{};
  uint8_t Proto = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t TCPFlags = 0;
};

// The mitigation side of a mitigation command.
struct MitigateInfo {
  int64_t MitigationID = 0;
  std::string Rung{};
  std::string Op{};  // "engage" or "withdraw"
  MitigateMatch Match{};
};

// What an attack command reads from the tracker's attack record: the attack's
// key, class, start, last activity and the tracker's escalation count.
struct AttackRef {
  groups::Key Key{};
  std::string Class{};
  Time StartedAt{};
  Time LastActive{};
  int64_t Escalations = 0;
};

struct Command {
  std::string ID{};  // 36-character lower-case UUID text
  std::string Instance{};
  Time TS{};
  std::string Action{};
  enact::Scope Scope{};
  std::string Mode{};  // "enforce" or "advise"
  std::string Class{};
  double Confidence = 0;
  detect::Evidence Evidence{};  // written in ascending key order
  enact::Window Window{};
  std::string Profile{};  // left out when empty
  std::optional<AttackInfo> Attack{};
  std::optional<MitigateInfo> Mitigate{};
};

// The policy service's answer. Members not listed here are ignored.
struct Reply {
  std::string Outcome{};
  std::optional<int64_t> BlockID{};  // absent when the member is missing or null
};

// What a detection command is made from, named member by member so that two
// texts cannot trade places unnoticed. Views are read during NewCommand only.
struct DetectionCommand {
  std::string_view Instance{};
  Time TS{};
  std::string_view Key{};  // used only in the id
  std::string_view Action{};
  enact::Scope Scope{};
  std::string_view Mode{};
  std::string_view Class{};
  double Confidence = 0;
  detect::Evidence Evidence{};
  std::string_view Profile{};  // empty: none
  enact::Window Window{};
};

// A detection command. The id text is "instance|key|class|<unix seconds of
// window.From, rounded down>".
Command NewCommand(DetectionCommand d);

// An attack command: action "report-attack", the attack's class, window (start,
// last activity). The id text is "instance|key|class|<unix seconds of the
// start>|transition", followed by "|<escalations>" for an "escalation".
Command NewAttackCommand(std::string_view instance, Time ts, const AttackRef& attack,
                         std::string_view mode, detect::Evidence evidence, double confidence,
                         const Scope& scope, const AttackInfo& info);

// A mitigation command: action "mitigate-attack", mode "enforce", empty
// evidence, window (ts, ts). The id text is
// "instance|mitigate|<attack id>|rung|op".
Command NewMitigateCommand(std::string_view instance, Time ts, int64_t attackID,
                           std::string_view cls, const MitigateInfo& info, double confidence,
                           const Scope& scope);

// The command's JSON text, or the encoder's error ("json: unsupported value:
// NaN", ...) for a value JSON cannot carry.
velmora::Result<std::string> EncodeCommand(const Command& cmd);

// Writes evidence as one JSON object, members in ascending key order.
void WriteEvidence(JsonWriter& w, const detect::Evidence& evidence);

// The JSON decoder's exception text without its "[json.exception.x.n] "
// prefix, for error messages.
std::string DecoderMessage(const char* what);

// Decodes the policy service's answer. Errors carry the decoder's message;
// an empty body gives "unexpected end of JSON input".
Result<Reply> DecodeReply(std::string_view body);

}  // namespace velmora::enact
