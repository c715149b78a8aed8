// Command-line options of the tools, on the shared Go-style flag parser.
//
// Each option is written -name value, --name value, -name=value or
// --name=value; -h, -help and --help ask for the usage text. Options are
// declared in a table (velmora::Flag) whose setters parse the value text into
// the tool's options record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"

namespace velmora::tools {

// Applies args (without the program name) to the table. Gives true when help
// was asked for. Errors are the parser's problems ("flag provided but not
// defined: -x", "flag needs an argument: -x", "invalid value \"v\" for flag
// -x: <setter's message>") and "unexpected argument x".
Result<bool> ParseToolFlags(std::span<const Flag> flags, std::span<const std::string_view> args);

// A decimal integer within [lo, hi]. Error: "want an integer from lo to hi".
Result<uint64_t> ParseUint(std::string_view text, uint64_t lo, uint64_t hi);

// "host:port" or "[v6]:port" (the rules of SplitHostPort) with a host and a
// numeric port. Error: "want host:port".
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace velmora::tools
