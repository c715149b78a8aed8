// The notification section of the configuration: where the daemon sends its
// events (webhooks) and which events each receiver takes.
//
// NotifyConfig is resolved from the `notify` section by config::Load (the
// durations parsed and defaulted, each receiver given its sink name) and
// validated with the rest of the configuration. Header values and the URL's
// path and query are secrets (tokens, chat webhook keys): nothing here puts
// them into a message; errors name a receiver by its index and sink name.
// Plain values; safe to share read-only between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace velmora::config {

// The event names a receiver's `events` filter may list, in the order the
// documentation gives them.
inline constexpr std::string_view kNotifyEvents[] = {
    "attack.started",    "attack.escalated",     "attack.ended",        "mitigation.proposed",
    "mitigation.active", "mitigation.withdrawn", "mitigation.rejected", "intake.loss",
    "tick.skipped",      "enact.failed",         "exporter.silent",     "exporter.back"};

// The body formats of a receiver.
inline constexpr std::string_view kNotifyFormats[] = {"json", "slack"};

// One entry of `notify.webhooks`.
struct Webhook {
  // `name`: the receiver's name in metrics and log lines. After Load never
  // empty: the URL's host when not written, with "#<index>" added when two
  // receivers would otherwise share it.
  std::string Name;
  std::string URL;                             // `url`: http or https
  std::map<std::string, std::string> Headers;  // `headers`: name to value (secret)
  std::vector<std::string> Events;             // `events`: names of kNotifyEvents; empty: all
  std::string Format;    // `format`: "json" (after Load when absent) or "slack"
  Duration Timeout{0};   // `timeout`: per attempt; 5s after Load when absent
  Duration RetryFor{0};  // `retry_for`: how long a failing event is retried; 2m when absent

  friend bool operator==(const Webhook&, const Webhook&) = default;
};

// `notify`.
struct NotifyConfig {
  std::vector<Webhook> Webhooks;  // `webhooks`

  friend bool operator==(const NotifyConfig&, const NotifyConfig&) = default;
};

}  // namespace velmora::config
