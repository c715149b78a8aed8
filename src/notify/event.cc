/*
 * Maps event kinds to their stable names and back through one shared table, so the two directions
 * cannot disagree.
 */
#include "notify/event.h"

#include <array>
#include <utility>

namespace velmora::notify {

namespace {

// A new kind needs a row and a larger size. One row too many does not compile, but one too few
// leaves a last entry with kind zero and an empty name.
constexpr std::array<std::pair<EventKind, std::string_view>, 12> kNames = {{
    {EventKind::kAttackStarted, "attack.started"},
    {EventKind::kAttackEscalated, "attack.escalated"},
    {EventKind::kAttackEnded, "attack.ended"},
    {EventKind::kMitigationProposed, "mitigation.proposed"},
    {EventKind::kMitigationActive, "mitigation.active"},
    {EventKind::kMitigationWithdrawn, "mitigation.withdrawn"},
    {EventKind::kMitigationRejected, "mitigation.rejected"},
    {EventKind::kIntakeLoss, "intake.loss"},
    {EventKind::kTickSkipped, "tick.skipped"},
    {EventKind::kEnactFailed, "enact.failed"},
    {EventKind::kExporterSilent, "exporter.silent"},
    {EventKind::kExporterBack, "exporter.back"},
}};

}  // namespace

// A value outside the table gives "unknown", a text that EventKindFromText does not turn back into
// a kind.
std::string_view EventKindText(EventKind k) {
  for (const auto& [kind, name] : kNames) {
    if (kind == k) return name;
  }
  return "unknown";
}

std::optional<EventKind> EventKindFromText(std::string_view text) {
  for (const auto& [kind, name] : kNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

}  // namespace velmora::notify
