// The process-wide structured logger.
//
// One line per record on standard error (or the sink set for tests):
//   2026/12/15 11:04:50 INFO velmorad started instance=edge-1 listen=:4739 senders=2
// Local date and time, level (INFO, WARN, ERROR), message, then key=value
// attributes. A value is quoted with escapes when it is empty or contains spaces,
// an equals sign, quotes or control characters; attributes of a group are
// written group.key. Records below the process-wide level (SetLevel; INFO at
// start) are not written. Each line is written with one write(2) call, so
// lines from several threads never interleave. Thread-safe; the level may be
// changed at any time from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::log {

enum class Level { kDebug, kInfo, kWarn, kError };

using Time = std::chrono::system_clock::time_point;

struct Attr;
using Attrs = std::vector<Attr>;

// One attribute. Values keep their type: text, signed or unsigned integer,
// float, bool, duration (rendered like 2m0s), error (its text), time (RFC 3339
// with milliseconds), or a group of attributes.
struct Attr {
  using Value =
      std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Error, Time, Attrs>;
  std::string key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, Duration v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& v) : key(k), value(v) {}
  Attr(std::string_view k, Time v) : key(k), value(v) {}
  Attr(std::string_view k, Attrs v) : key(k), value(std::move(v)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I v)
      : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  // Anything with a fmt formatter (addresses, prefixes) is written as text.
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
           fmt::is_formattable<T>::value) Attr(std::string_view k, const T& v)
      : key(k), value(fmt::format("{}", v)) {}
};

// The attribute err=<error text>.
inline Attr Err(const Error& e) { return Attr("err", e); }
// A group: Group("scope", {{"ip", "192.0.2.7"}}) is written scope.ip=192.0.2.7.
inline Attr Group(std::string_view name, Attrs attrs) { return Attr(name, std::move(attrs)); }

// Formats one record as a line (with the trailing newline) at time t.
std::string FormatLine(Time t, Level level, std::string_view msg, const Attrs& attrs);

// Sets the lowest level written; records below it are dropped.
void SetLevel(Level level);
Level GetLevel();
// True when a record of level would be written.
bool Enabled(Level level);

// Parses "debug", "info", "warn" or "error"; nothing for any other text.
std::optional<Level> ParseLevel(std::string_view text);
// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

void Write(Level level, std::string_view msg, const Attrs& attrs = {});
inline void Debug(std::string_view msg, const Attrs& attrs = {}) {
  Write(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Write(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Write(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) {
  Write(Level::kError, msg, attrs);
}
// A plain line: date and time, a space, the text; no level, no attributes.
// Written whatever the level (these lines report failures).
void Plain(std::string_view text);
template <class... Args>
void Plainf(fmt::format_string<Args...> f, Args&&... args) {
  Plain(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces the output (each call receives one whole line); nullptr restores
// standard error. For tests.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace velmora::log
