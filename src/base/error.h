// Error values with wrapped causes.
//
// An Error is an immutable, cheaply copied chain: a message text and an optional
// cause. Error::Wrap("context", cause) yields the text "context: <cause text>" and
// keeps the cause reachable, so callers test identity with Is() and never parse
// text. Identity comes from Sentinel objects declared once as inline constexpr
// variables (one address per program):
//
//   inline constexpr velmora::Sentinel kDisabled{"groups disabled"};
//   return velmora::Fail(kDisabled);
//   ...
//   if (err.Is(kDisabled)) ...
//
// Result<T> is expected<T, Error>; Status is expected<void, Error>.
// Thread-safe: Error values are immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/expected.h"

namespace velmora {

// A named error whose identity is its address.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  // An error with no text and no identity; only as a placeholder.
  Error() = default;
  explicit Error(std::string message);
  Error(const Sentinel& s);  // NOLINT: implicit, so `return Fail(kCanceled)` reads well

  // "context: cause", with cause reachable by Is() and Cause().
  static Error Wrap(std::string_view context, const Error& cause);
  // "cause: detail", with cause reachable by Is() and Cause(): the cause
  // first, then what the caller adds ("groups disabled: maintenance").
  static Error WithDetail(const Error& cause, std::string_view detail);

  // The full text, causes included.
  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // True when this error or any error in its cause chain is the sentinel.
  bool Is(const Sentinel& s) const;
  // True when this error or any cause was made from the same sentinel as target,
  // or is the very same value as target.
  bool Is(const Error& target) const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// The error every cancelled operation returns; the text matches the usual
// "context canceled" wording that operators know from logs.
inline constexpr Sentinel kCanceled{"context canceled"};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> Fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> Fail(const Sentinel& s) { return unexpected<Error>(Error(s)); }

// Error with a formatted message: Errorf("short message ({} bytes)", n).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// Wraps cause under a formatted context: Wrapf(err, "listen {}", Quote(addr)).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A text in double quotes with escapes (the %q of messages): \" \\ \a \b \f \n
// \r \t \v, other control bytes and invalid UTF-8 as \xNN, U+007F as \x7f.
std::string Quote(std::string_view s);
// True when s needs Quote() to be read back unambiguously in a log line.
bool NeedsQuote(std::string_view s);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagation helpers. g++ 12's expected has no and_then, so these keep each
// step one line.
#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                        \
  do {                                                               \
    if (auto velmora_status_ = (expr); !velmora_status_.has_value()) \
      return ::velmora::Fail(std::move(velmora_status_).error());    \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return ::velmora::Fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
