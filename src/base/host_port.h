// Host and port of a network address as written in configuration files and
// on command lines: "host:port", "[v6 address]:port" or ":port".
//
// One rule set for every listener and client address of the daemon and the
// tools. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

struct HostPort {
  std::string Host;  // brackets removed; may be empty
  std::string Port;  // as written; may be empty
};

// Splits addr at its last colon. A host containing a colon (IPv6) must be in
// brackets, which are removed. Neither part is checked further. Errors:
// "missing port in address" (no colon), "missing ']' in address",
// "unexpected bracket in address", "too many colons in address".
Result<HostPort> SplitHostPort(std::string_view addr);

// A decimal port number 0..65535. Error: "invalid port \"<text>\"".
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace velmora
