#include "base/flags.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace velmora {
namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagsOutcome ParseFlags(std::span<const Flag> flags, std::span<const std::string> args,
                        std::string_view usage) {
  FlagsOutcome out;
  auto fail = [&](const std::string& problem) {
    out.Exit = true;
    out.Status = 2;
    out.Err = problem + "\n" + std::string(usage);
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto f =
        std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.Name == name; });
    if (f == flags.end()) {
      if (name == "h" || name == "help") {
        out.Exit = true;
        out.Status = 0;
        out.Err = std::string(usage);
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->Arg.empty()) {
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return fail(fmt::format("invalid boolean value \"{}\" for -{}", value, name));
      value = *b ? "true" : "false";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto st = f->Set(value); !st) {
      return fail(
          fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, st.error().Message()));
    }
  }
  out.Args.assign(args.begin() + i, args.end());
  return out;
}

std::string FlagDefaults(std::span<const Flag> flags) {
  std::string out;
  for (const Flag& f : flags) {
    if (f.Arg.empty()) {
      out += fmt::format("  -{}\n    \t{}\n", f.Name, f.Help);
    } else {
      out += fmt::format("  -{} {}\n    \t{}\n", f.Name, f.Arg, f.Help);
    }
  }
  return out;
}

}  // namespace velmora
