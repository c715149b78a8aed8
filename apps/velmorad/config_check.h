// Loading the configuration file for the daemon.
//
// LoadConfig is the start-up load: it logs what the file got wrong but is
// accepted (unknown keys, negative thresholds and rates; see
// config/warnings.h) before the daemon goes on. CheckConfig is `velmorad
// -check`: it loads and judges the file and starts nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "ipfix/collector.h"

namespace velmora::daemon {

// Loads path (config::LoadWithWarnings) and logs each warning at WARN level
// with the line it concerns (line=N), also when the load fails; the caller
// logs the failure. Gives the load's result.
Result<config::Config> LoadConfig(const std::string& path);

// The collector's allow-list entries of cfg's senders, in order.
std::vector<ipfix::SenderEntry> SenderEntries(const config::Config& cfg);

// What start-up builds from the settings alone, built and dropped: the
// collector's listen address and sender allow-list, the keyer and the asset
// registry, in start-up's order. Gives nothing when all build, else the first
// failure: the message start-up logs it under ("collector", "grouping",
// "assets") and its error.
std::optional<std::pair<std::string, Error>> FirstBuildError(const config::Config& cfg);

// Loads and validates path as start-up does, then builds, without binding or
// starting anything, what start-up builds from the settings alone: the
// collector's listen address and sender allow-list, the keyer and the asset
// registry. Logs every warning (WARN) and every error (ERROR, with the
// message start-up would use: "config", "collector", "grouping", "assets"),
// then one INFO line "configuration checked" with path, warnings and errors.
// Returns 0 when the file is clean (no error and no warning), 1 otherwise.
int CheckConfig(const std::string& path);

}  // namespace velmora::daemon
