// The bodies a webhook receives for an event.
//
// JsonBody is the documented record (docs/notifications.md), version 1:
//
//   {"version":1,"event":"mitigation.proposed","at":"2026-12-18T01:02:03Z",
//    "instance":"edge-1","mitigation":{...}}
//
// with "attack", "mitigation" or "count" as the event's kind has them; members
// keep this order and empty texts are left out. SlackBody is {"text": ...}
// with a short message as chat webhooks take it (&, < and > escaped as those
// services require). Pure functions; thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "notify/event.h"

namespace velmora::notify {

// The version member of JsonBody; raised when a member changes meaning or
// goes away (new members do not raise it).
inline constexpr int kJsonVersion = 1;

// The JSON record; fails only for a value JSON cannot carry (the writer's
// error).
Result<std::string> JsonBody(const Event& e);

// The message text of the slack format (before JSON and chat escaping).
std::string MessageText(const Event& e);

// {"text": MessageText(e)} with &, < and > escaped.
std::string SlackBody(const Event& e);

}  // namespace velmora::notify
