// What a configuration reload changes.
//
// PlanReload compares the running configuration with a newly loaded (and
// validated) one. Settings the daemon cannot change while it runs (its
// sockets, the window horizons and key bounds, the database, the instance
// name, the webhooks, whether an axis or a client exists at all) keep their running value
// in the configuration to apply, and each one that differs is named so that
// the daemon can say it needs a restart. Everything else is taken from the
// new file. The plan also counts what changed per section for the log.
//
// Pure function over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace velmora::daemon {

struct ReloadPlan {
  // The new configuration with every restart-only setting at its running
  // value.
  config::Config apply;
  // The restart-only settings the new file changes, by their names in the
  // file ("listen_addr", "attack.window", ...), in a fixed order.
  std::vector<std::string> restart;
  // Per section that changes live, how many of its entries change (a sender
  // by address, a customer prefix or the fold length, an asset by name, a
  // detector, a class policy, a template, a URL or token, ...); sections
  // without a change are left out. In a fixed order.
  std::vector<std::pair<std::string, int64_t>> changed;
};

ReloadPlan PlanReload(const config::Config& running, const config::Config& next);

}  // namespace velmora::daemon
