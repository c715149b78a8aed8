// The daemon's start-up, run and shutdown.
//
// Main parses the command line, loads the configuration, builds the collector,
// keyer, asset registry, policy-service client, pipeline and metrics, starts the
// concurrent tasks (collector, group poller, metrics server), runs the pipeline
// on the calling thread until the first SIGINT or SIGTERM, and returns the exit
// status: 0 after -version or an orderly stop, 1 after a start-up or pipeline
// failure, 2 for a command-line error.
#pragma once

#include <string>
#include <vector>

namespace velmora::daemon {

int Main(const std::vector<std::string>& args);

}  // namespace velmora::daemon
