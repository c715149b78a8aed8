/*
 * Builds one text line from a time, a level, a message and typed attributes, and writes it to
 * standard error or a replacement sink. Write drops records below the level, formats the rest and
 * hands the line to Emit; Plain skips the level check. Formatting happens before the lock is
 * taken, so threads wait for each other just during output. The level is an atomic; the mutex
 * guards the sink and the output.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace velmora::log {

namespace {

// Built on first use, like the level and the sink, so static initialisers elsewhere can already
// log.
std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
std::atomic<Level>& MinLevel() {
  static std::atomic<Level> level{Level::kInfo};
  return level;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void AppendLocalTime(std::string& out, Time t, const char* fmtspec) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmtspec, &tm);
  out.append(buf, n);
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuote(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendRFC3339Millis(std::string& out, Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 so that frac stays in 0..999: -750 ms gives (-750 - 999) /
  // 1000 = -1 and frac 250.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - int64_t(secs) * 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  out += fmt::format(".{:03d}", frac);
  // An offset of -19800 seconds gives the sign '-', 5 hours and 1800 / 60 = 30 minutes: -05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
}

// A group writes no text of its own; it recurses with a longer prefix, so ip in scope becomes
// scope.ip, and an empty group leaves no trace.
void AppendAttr(std::string& out, std::string_view prefix, const Attr& a) {
  if (const auto* group = std::get_if<Attrs>(&a.value)) {
    std::string p = std::string(prefix) + a.key + ".";
    for (const auto& sub : *group) AppendAttr(out, p, sub);
    return;
  }
  out += ' ';
  out += prefix;
  out += a.key;
  out += '=';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendText(out, fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendText(out, FormatDuration(v));
        } else if constexpr (std::is_same_v<T, velmora::Error>) {
          AppendText(out, v.Message());
        } else if constexpr (std::is_same_v<T, Time>) {
          std::string s;
          AppendRFC3339Millis(s, v);
          AppendText(out, s);
        }
      },
      a.value);
}

// The mutex is held through the sink call or the whole write loop, which keeps lines apart even
// after a short write. A sink must therefore not log or call SetSink: the mutex is not recursive.
void Emit(std::string_view line) {
  std::lock_guard<std::mutex> lock(SinkMu());
  if (auto& sink = Sink()) {
    sink(line);
    return;
  }
  // One write per line; retry only the remainder of a short write.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write is retried; on other errors the rest of the line is dropped.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLine(Time t, Level level, std::string_view msg, const Attrs& attrs) {
  std::string out;
  out.reserve(96);
  AppendLocalTime(out, t, "%Y/%m/%d %H:%M:%S");
  switch (level) {
    case Level::kDebug:
      out += " DEBUG ";
      break;
    case Level::kInfo:
      out += " INFO ";
      break;
    case Level::kWarn:
      out += " WARN ";
      break;
    case Level::kError:
      out += " ERROR ";
      break;
  }
  out += msg;
  for (const auto& a : attrs) AppendAttr(out, "", a);
  out += '\n';
  return out;
}

// Relaxed order is enough because the level guards no other data.
void SetLevel(Level level) { MinLevel().store(level, std::memory_order_relaxed); }

Level GetLevel() { return MinLevel().load(std::memory_order_relaxed); }

// Relies on Level being declared from least to most severe.
bool Enabled(Level level) { return level >= GetLevel(); }

std::optional<Level> ParseLevel(std::string_view text) {
  // Compares with LevelName exactly, so upper case such as INFO is refused.
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (text == LevelName(l)) return l;
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

void Write(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  Emit(FormatLine(std::chrono::system_clock::now(), level, msg, attrs));
}

void Plain(std::string_view text) {
  std::string out;
  AppendLocalTime(out, std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  out += ' ';
  out += text;
  if (out.empty() || out.back() != '\n') out += '\n';
  Emit(out);
}

void SetSink(std::function<void(std::string_view)> sink) {
  // Waits for a line in progress, so the old sink is not called once this returns.
  std::lock_guard<std::mutex> lock(SinkMu());
  Sink() = std::move(sink);
}

}  // namespace velmora::log
