// The events the notifier sends, as plain values.
//
// An Event is built on the thread where something happened (the tick task,
// the reconcile task, an admin request, the notifier's own counter watch),
// copied into each interested sink's queue and formatted on the sink's
// delivery thread. Values only; a copy may go to any thread.
//
// Every kind has a stable name (EventKindText) that receivers' `events`
// filters list and the JSON record carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/rfc3339.h"

namespace velmora::notify {

using Time = std::chrono::system_clock::time_point;

enum class EventKind : uint8_t {
  kAttackStarted,
  kAttackEscalated,
  kAttackEnded,
  kMitigationProposed,
  kMitigationActive,
  kMitigationWithdrawn,
  kMitigationRejected,
  kIntakeLoss,
  kTickSkipped,
  kEnactFailed,
  kExporterSilent,
  kExporterBack,
};

// "attack.started", ..., "tick.skipped": the names of config::kNotifyEvents.
std::string_view EventKindText(EventKind k);
// The kind of a name; nothing for an unknown one.
std::optional<EventKind> EventKindFromText(std::string_view text);

// An attack as its transition left it.
struct AttackFacts {
  int64_t ID = 0;        // the attack's id in the database; 0 when it was not stored
  std::string Target{};  // the attack key: "asset:web", an address, a prefix or a group
  std::string Class{};
  std::string State{};
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t PeakSources = 0;
  Time StartedAt{};
  // The firing finding's evidence as a JSON object; "" for a transition that
  // came without one (an end).
  std::string EvidenceJSON{};
};

// A mitigation as it was created or changed.
struct MitigationFacts {
  int64_t ID = 0;
  int64_t AttackID = 0;
  std::string Class{};
  std::string Rung{};
  std::string State{};
  std::string Gate{};
  std::string Note{};
  std::string Target{};     // the match's destination prefix; "" when unknown
  std::string MatchJSON{};  // the match as stored; "" when unknown
  // What the rung does while active, in one line ("blackhole
  // 203.0.113.10/32: all traffic to it is dropped"); "" when not known.
  std::string Effect{};
  // For a proposed rung: the command that approves it (the admin token comes
  // from the environment, never from the event) and the console's address.
  std::string ApproveCommand{};
  std::string ConsoleURL{};
};

// A configured sender that went silent, or came back.
struct ExporterFacts {
  std::string Sender{};  // its configured name
  // How long nothing came: at least exporter_silence when it went silent,
  // the whole silence when it came back.
  Duration Silence{0};
  std::optional<Time> LastSeen{};  // its datagram before the silence; none if it never sent
};

// Losses or skipped ticks since the previous event of the kind.
struct CountFacts {
  uint64_t Count = 0;  // since the previous event of the kind (or the start)
  uint64_t Total = 0;  // since the start of the daemon
};

struct Event {
  EventKind Kind = EventKind::kAttackStarted;
  Time At{};
  std::string Instance{};
  std::optional<AttackFacts> Attack{};          // the attack.* kinds
  std::optional<MitigationFacts> Mitigation{};  // the mitigation.* kinds
  std::optional<CountFacts> Count{};            // intake.loss, tick.skipped, enact.failed
  std::optional<ExporterFacts> Exporter{};      // exporter.silent, exporter.back
};

}  // namespace velmora::notify
