/*
 * Turns command-line text into checked values: one function runs the shared parser over an option
 * table, the others read integers and endpoints and give a short error for text they refuse.
 */
#include "flags.h"

#include <charconv>
#include <vector>

#include "base/host_port.h"

namespace velmora::tools {

Result<bool> ParseToolFlags(std::span<const Flag> flags, std::span<const std::string_view> args) {
  const std::vector<std::string> all(args.begin(), args.end());
  FlagsOutcome got = ParseFlags(flags, all, "");
  if (got.Exit && got.Status == 0) return true;
  // Without a line break find gives npos, and substr keeps the whole text.
  if (got.Exit) return Fail(Error(got.Err.substr(0, got.Err.find('\n'))));
  if (!got.Args.empty()) return Failf("unexpected argument {}", got.Args[0]);
  return false;
}

Result<uint64_t> ParseUint(std::string_view text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit: "12x" gives 12 without an error, and only the test of
  // p refuses it.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) {
    return Failf("want an integer from {} to {}", lo, hi);
  }
  return v;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp || hp->Host.empty()) return Failf("want host:port");
  auto port = ParsePort(hp->Port);
  if (!port) return Failf("want host:port");
  return Endpoint{std::move(hp->Host), *port};
}

}  // namespace velmora::tools
