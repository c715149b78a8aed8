// Command-line options of the tools.
//
// Each option is written -name value, --name value, -name=value or --name=value;
// -h, -help and --help ask for the usage text. Options are declared in a table
// whose setters parse the value text into the tool's options record.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::tools {

struct Flag {
  std::string_view name;  // without dashes
  std::string_view arg;   // placeholder of the value in the usage text
  std::string_view help;
  std::function<Status(std::string_view)> set;
};

// Applies args (without the program name) to the table. Gives true when help was
// asked for. Errors: "unknown option -x", "option -x needs a value",
// "unexpected argument x", and "invalid value for -x: <setter's message>".
Result<bool> ParseFlags(std::span<const Flag> flags, std::span<const std::string_view> args);

// One line per option: "  -name arg  help".
std::string FlagUsage(std::span<const Flag> flags);

// A decimal integer within [lo, hi]. Error: "want an integer from lo to hi".
Result<uint64_t> ParseUint(std::string_view text, uint64_t lo, uint64_t hi);

// "host:port" or "[v6]:port" split into host (brackets removed) and port
// (0..65535). Error: "want host:port".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace velmora::tools
