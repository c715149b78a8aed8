// The daemon's command line: -config <path>, -check and -version, in the
// usual single-dash form (-name value, -name=value; a double dash works too).
#pragma once

#include <string>
#include <vector>

#include "base/version.h"

namespace velmora::daemon {

inline constexpr const char* kDefaultConfigPath = "/etc/velmora/config.yaml";

struct Flags {
  std::string config = kDefaultConfigPath;
  bool check = false;  // check the configuration and exit (see config_check.h)
  bool version = false;
};

// What parsing decided: run with the flags, or exit with a status after
// printing `out` to standard output and `err` to standard error.
struct FlagsResult {
  Flags flags;
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses args (args[0] is the program name as invoked). -h/-help print the
// usage on standard error with status 0; an unknown option or a missing value
// prints the problem and the usage with status 2. Parsing stops at the first
// argument that is not an option or after "--".
FlagsResult ParseFlags(const std::vector<std::string>& args);

// The usage text naming the program as invoked.
std::string Usage(const std::string& program);

}  // namespace velmora::daemon
