// From what the daemon does to notification events: attack transitions and
// mitigation changes, with the operator's way to act on a proposed rung.
//
// Pure functions over the values they are given; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "detect/detect.h"
#include "notify/event.h"
#include "respond/orchestrator.h"
#include "seams/transition.h"

namespace velmora::notify {

// The event of an attack transition ("start", "escalation", "end") at now;
// evidence is the firing finding's, or null.
Event AttackEvent(const seams::Transition& tr, const detect::Evidence* evidence, Time now,
                  std::string_view instance);

// The event of a mitigation change at now, or nothing for a state with no
// event. A proposed rung's event carries the approve command and the console
// address when adminListen (respond.admin_listen) is set.
std::optional<Event> MitigationEvent(const respond::MitigationChange& c, Time now,
                                     std::string_view instance, std::string_view adminListen);

// The admin API's base URL for a listen address: "http://127.0.0.1:8185" for
// "127.0.0.1:8185"; a wildcard or empty host becomes the loopback address of
// its family, as the daemon's own host reaches it.
std::string AdminURL(std::string_view adminListen);

// The command that approves mitigation id through the admin API at adminURL;
// the token comes from $VELMORA_ADMIN_TOKEN, never from the event.
std::string ApproveCommand(std::string_view adminURL, int64_t id);

// The evidence as a JSON object ("{}" when empty); values JSON cannot carry
// (non-finite floats) are written null.
std::string EvidenceJSON(const detect::Evidence& evidence);

}  // namespace velmora::notify
