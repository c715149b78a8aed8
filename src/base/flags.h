// Command-line flags in the Go style, shared by the daemon and the tools.
//
// A flag is written -name value, -name=value, or with two dashes. A boolean
// flag (one without an argument placeholder) is set by -name alone or
// -name=true|false (also 1, 0, t, f, T, F, TRUE, FALSE, True, False) and never
// takes the next argument. -h and -help ask for the usage. Parsing stops at
// the first argument that is not a flag ("-" counts as one) or after "--"; the
// rest is handed back. Flags are declared in a table whose setters parse the
// value text into the program's own options. Pure functions, thread-safe.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {

struct Flag {
  std::string_view Name;  // without dashes
  std::string_view Arg;   // placeholder of the value in the usage; empty: a boolean flag
  std::string_view Help;  // one line; the default, if any, is part of it
  // Takes the value text ("true" or "false" for a boolean flag); an error
  // becomes "invalid value ... for flag -name: <error>".
  std::function<Status(std::string_view)> Set;
};

// What parsing decided.
struct FlagsOutcome {
  // True when the program should exit with Status after printing Err on
  // standard error: 0 for -h (Err is the usage), 2 for a mistake (Err is the
  // problem, a newline and the usage).
  bool Exit = false;
  int Status = 0;
  std::string Err;
  std::vector<std::string> Args;  // the arguments after the flags
};

// Parses args (without the program name). usage is the full usage text.
// Problems: "flag provided but not defined: -x", "flag needs an argument: -x",
// "bad flag syntax: <arg>", "invalid boolean value \"v\" for -x",
// "invalid value \"v\" for flag -x: <setter's error>".
FlagsOutcome ParseFlags(std::span<const Flag> flags, std::span<const std::string> args,
                        std::string_view usage);

// The flags' lines of a usage text: "  -name arg\n    \thelp\n" for each flag
// (without " arg" for a boolean flag).
std::string FlagDefaults(std::span<const Flag> flags);

}  // namespace velmora
