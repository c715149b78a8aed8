#include "flags.h"

#include <fmt/format.h>

namespace velmora::daemon {

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tconfig file path (default \"{}\")\n"
      "  -version\n"
      "    \tprint version and exit\n",
      program, kDefaultConfigPath);
}

namespace {

FlagsResult Failure(const std::string& program, const std::string& problem) {
  FlagsResult r;
  r.exit = true;
  r.status = 2;
  r.err = problem + "\n" + Usage(program);
  return r;
}

}  // namespace

FlagsResult ParseFlags(const std::vector<std::string>& args) {
  FlagsResult r;
  std::string program = args.empty() ? "velmorad" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, fmt::format("bad flag syntax: {}", a));
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      r.exit = true;
      r.status = 0;
      r.err = Usage(program);
      return r;
    }
    if (name == "version") {
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "T" ||
          value == "TRUE" || value == "True") {
        r.flags.version = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        r.flags.version = false;
      } else {
        return Failure(program, fmt::format("invalid boolean value \"{}\" for -version", value));
      }
      continue;
    }
    if (name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          return Failure(program, "flag needs an argument: -config");
        }
        value = args[++i];
      }
      r.flags.config = value;
      continue;
    }
    return Failure(program, fmt::format("flag provided but not defined: -{}", name));
  }
  if (r.flags.version) {
    r.exit = true;
    r.status = 0;
    r.out = std::string(kVersion) + "\n";
  }
  return r;
}

}  // namespace velmora::daemon
