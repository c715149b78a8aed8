#include "tools/flags.h"

#include <algorithm>
#include <charconv>

namespace velmora::tools {

Result<bool> ParseFlags(std::span<const Flag> flags, std::span<const std::string_view> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return Failf("unexpected argument {}", a);
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") return true;
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags.end()) return Failf("unknown option -{}", name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Failf("option -{} needs a value", name);
      value = args[++i];
    }
    if (auto st = it->set(value); !st) return Fail(Wrapf(st.error(), "invalid value for -{}", name));
  }
  return false;
}

std::string FlagUsage(std::span<const Flag> flags) {
  std::string out;
  for (const Flag& f : flags) {
    std::string head = fmt::format("  -{} {}", f.name, f.arg);
    out += fmt::format("{:<26} {}\n", head, f.help);
  }
  return out;
}

Result<uint64_t> ParseUint(std::string_view text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) {
    return Failf("want an integer from {} to {}", lo, hi);
  }
  return v;
}

Result<HostPort> SplitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Failf("want host:port");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("want host:port");  // a bare IPv6 address needs brackets
  }
  auto port = ParseUint(text.substr(colon + 1), 0, 65535);
  if (!port || host.empty()) return Failf("want host:port");
  return HostPort{std::string(host), uint16_t(*port)};
}

}  // namespace velmora::tools
