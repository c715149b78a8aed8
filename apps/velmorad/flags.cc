/*
 * Describes the options as a table of setters, lets the shared parser run them over the arguments,
 * and turns its outcome into either flags to run with or a text and status to exit with. The same
 * table produces the usage text, so both list the same options.
 */
#include "flags.h"

#include <fmt/format.h>

#include "base/flags.h"

namespace velmora::daemon {
namespace {

// The setters write through a reference to f, so f must outlive the returned table.
std::vector<Flag> table(Flags& f) {
  static const std::string kConfigHelp =
      fmt::format("config file path (default \"{}\")", kDefaultConfigPath);
  return {
      {"config", "string", kConfigHelp,
       [&f](std::string_view v) -> Status {
         f.config = v;
         return {};
       }},
      {"check", "",
       "load and validate the configuration, report every problem, start nothing; exit 0 only "
       "when it is clean",
       [&f](std::string_view v) -> Status {
         f.check = v == "true";
         return {};
       }},
      {"version", "", "print version and exit",
       [&f](std::string_view v) -> Status {
         f.version = v == "true";
         return {};
       }},
  };
}

}  // namespace

std::string Usage(const std::string& program) {
  // Only gives the setters something to refer to; none of them is needed for the text.
  Flags f;
  return fmt::format("Usage of {}:\n", program) + FlagDefaults(table(f));
}

FlagsResult ParseFlags(const std::vector<std::string>& args) {
  FlagsResult r;
  const std::string program = args.empty() ? "velmorad" : args[0];
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  FlagsOutcome got = velmora::ParseFlags(table(r.flags), rest, Usage(program));
  // Checked before the version switch, so a parse error after -version still ends with the error's
  // status.
  if (got.Exit) {
    r.exit = true;
    r.status = got.Status;
    r.err = std::move(got.Err);
    return r;
  }
  if (r.flags.version) {
    r.exit = true;
    r.status = 0;
    r.out = std::string(kVersion) + "\n";
  }
  return r;
}

}  // namespace velmora::daemon
