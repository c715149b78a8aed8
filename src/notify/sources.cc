/*
 * Turns attack transitions and mitigation changes into notification events. AttackEvent and
 * MitigationEvent first map the transition kind or the state text to an EventKind, then copy the
 * facts into the event. AttackEvent renders the evidence with EvidenceJSON; MitigationEvent adds
 * an approve command and a console address, both built on AdminURL, to a proposal alone.
 */
#include "notify/sources.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/json_writer.h"

namespace velmora::notify {

namespace {

// kEnd leaves the switch for the shared return, so a value outside the listed kinds would also
// give kAttackEnded.
EventKind attackKind(seams::TransitionKind k) {
  switch (k) {
    case seams::TransitionKind::kStart:
      return EventKind::kAttackStarted;
    case seams::TransitionKind::kEscalation:
      return EventKind::kAttackEscalated;
    case seams::TransitionKind::kEnd:
      break;
  }
  return EventKind::kAttackEnded;
}

// The state arrives as text; one that matches none of the four, such as "paused", gives no value
// and so no event.
std::optional<EventKind> mitigationKind(std::string_view state) {
  if (state == respond::kProposed) return EventKind::kMitigationProposed;
  if (state == respond::kActive) return EventKind::kMitigationActive;
  if (state == respond::kWithdrawn) return EventKind::kMitigationWithdrawn;
  if (state == respond::kRejected) return EventKind::kMitigationRejected;
  return std::nullopt;
}

}  // namespace

std::string EvidenceJSON(const detect::Evidence& evidence) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : evidence) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            if (std::isfinite(v)) {
              w.Float(v);
            } else {
              w.Null();
            }
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, uint16_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else {
            // Whatever is not one of the types above must be a sequence of integers; a new
            // alternative that cannot be looped over stops compiling here.
            w.BeginArray();
            for (const int64_t n : v) w.Int(n);
            w.EndArray();
          }
        },
        value);
  }
  w.EndObject();
  // Finish can come back without a value; the empty object then stands in, so the caller still
  // gets valid JSON.
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

Event AttackEvent(const seams::Transition& tr, const detect::Evidence* evidence, Time now,
                  std::string_view instance) {
  Event e;
  e.Kind = attackKind(tr.Kind);
  e.At = now;
  e.Instance = std::string(instance);
  // Without an attack the event still carries its kind, time and instance, with Attack left unset.
  if (tr.Attack) {
    const seams::Attack& a = *tr.Attack;
    // Null evidence gives an empty string, which stays distinct from the "{}" of evidence with no
    // entries.
    e.Attack = AttackFacts{.ID = a.RowID,
                           .Target = a.Key,
                           .Class = a.Class,
                           .State = a.State,
                           .PeakBps = a.PeakBps,
                           .PeakPps = a.PeakPps,
                           .PeakSources = a.PeakSrcs,
                           .StartedAt = a.StartedAt,
                           .EvidenceJSON = evidence != nullptr ? EvidenceJSON(*evidence) : ""};
  }
  return e;
}

std::optional<Event> MitigationEvent(const respond::MitigationChange& c, Time now,
                                     std::string_view instance, std::string_view adminListen) {
  const std::optional<EventKind> kind = mitigationKind(c.State);
  if (!kind) return std::nullopt;
  Event e;
  e.Kind = *kind;
  e.At = now;
  e.Instance = std::string(instance);
  MitigationFacts m{.ID = c.ID,
                    .AttackID = c.AttackID,
                    .Class = std::string(c.Class),
                    .Rung = std::string(c.Rung),
                    .State = std::string(c.State),
                    .Gate = std::string(c.Gate),
                    .Note = std::string(c.Note),
                    .Effect = std::string(c.Effect)};
  // Without a match, Target and MatchJSON keep their defaults.
  if (c.Match != nullptr) {
    m.Target = c.Match->DstPrefix;
    m.MatchJSON = respond::MatchJSON(*c.Match);
  }
  if (*kind == EventKind::kMitigationProposed && !adminListen.empty()) {
    const std::string url = AdminURL(adminListen);
    m.ApproveCommand = ApproveCommand(url, c.ID);
    m.ConsoleURL = url + "/";
  }
  e.Mitigation = std::move(m);
  return e;
}

std::string AdminURL(std::string_view adminListen) {
  auto hp = SplitHostPort(adminListen);
  if (!hp) return fmt::format("http://{}", adminListen);
  std::string host = hp->Host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}", host, hp->Port);
}

std::string ApproveCommand(std::string_view adminURL, int64_t id) {
  return fmt::format("velmoractl -addr {} mitigations approve {}", adminURL, id);
}

}  // namespace velmora::notify
