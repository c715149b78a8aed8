// One entry of the desired set at the signalling service, and how a
// mitigation row becomes one.
//
// AnnouncementOf is the one place that decides what a row announces: the
// orchestrator's push sends exactly these entries for its active rows, and the
// admin API shows the same entry beside every live row (proposed ones
// included), so an operator sees what approving puts on the wire.
// ApprovalText says the same in words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "respond/match.h"
#include "store/store.h"

namespace velmora::respond {

struct Announcement {
  std::string ID{};    // the mitigation id in decimal
  std::string Kind{};  // "flowspec" or "rtbh"
  respond::Match Match{};
  respond::Action Action{};
  bool operator==(const Announcement&) const = default;
};

// The announcement kind of a rung: "flowspec" for "flowspec" and
// "flowspec-rate", "rtbh" for "rtbh", "" for a rung that announces nothing
// ("bng-acl" sends a command, "dst-block" is recorded only).
std::string_view AnnouncedKind(std::string_view rung);

// What row announces while it is active: nullopt for a rung that announces
// nothing. A blackhole route carries the destination prefix only, whatever
// the attack's signature; a flow rule carries the stored match and action.
// Errors: the stored match or action does not decode.
Result<std::optional<Announcement>> AnnouncementOf(const store::MitigationRow& row);

// One entry as the signalling service receives it:
// {"id":..,"kind":..,"match":{..},"action":{..}}.
void WriteAnnouncement(JsonWriter& w, const Announcement& a);
std::string AnnouncementJSON(const Announcement& a);

// What approving (or engaging) row does, in one line for a person, e.g.
// "blackhole 203.0.113.10/32: all traffic to it is dropped". Rows whose match
// or action does not decode are described from the rung and target alone.
std::string ApprovalText(const store::MitigationRow& row);

}  // namespace velmora::respond
