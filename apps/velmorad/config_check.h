// Loading the configuration file for the daemon.
//
// LoadConfig is the start-up load: it logs what the file got wrong but is
// accepted (unknown keys, negative thresholds and rates; see
// config/warnings.h) before the daemon goes on.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace velmora::daemon {

// Loads path (config::LoadWithWarnings) and logs each warning at WARN level
// with the line it concerns (line=N), also when the load fails; the caller
// logs the failure. Gives the load's result.
Result<config::Config> LoadConfig(const std::string& path);

}  // namespace velmora::daemon
