/*
 * Turns YAML nodes into typed settings, with errors and warnings that carry the line and the
 * dotted path. Record and Each flatten a mapping and its merge keys through entries and collect,
 * then hand each value to a callback, which can call Str, Int, Float, Bool or Port or go down into
 * another mapping. Numbers and bools are first classified by resolve, while Str takes the scalar's
 * text as written. All reads draw on one shared budget_, which bounds the work on aliased
 * documents. The first error ends the decoding, whereas an unknown key just adds a warning.
 */
#include "config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace velmora::config {

namespace {

// What a scalar's text means under YAML's core schema.
struct Scalar {
  // The defaults carry meaning: a scalar that matches no other form stays kText, and b stays false
  // for null as well as for false.
  enum Kind { kNull, kBool, kInt, kFloat, kText } kind = kText;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// Letters count as 10 to 15 in any base and are then refused by the comparison with base, so "1f"
// is digits in base 16 but not in base 10. Empty text is no number, which refuses a lone sign.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
  }
  return true;
}

// Sets s to the integer of text when it is one and fits 64 bits.
bool plainInt(std::string_view text, Scalar& s) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" is -16. A leading zero alone does not mean octal: "010"
  // is 10, "0o10" is 8. A bare "0x" is too short for a prefix and fails as decimal.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (!isDigits(t, base)) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mag, base);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  // The negative range reaches one further than the positive: 9223372036854775808 fits just with a
  // minus. That one magnitude gets its own case below, since it cannot be converted to int64_t and
  // then negated.
  constexpr uint64_t kMinMag = uint64_t(1) << 63;
  if (neg ? mag > kMinMag : mag > kMinMag - 1) return false;
  s.kind = Scalar::kInt;
  s.i = neg ? (mag == kMinMag ? std::numeric_limits<int64_t>::min() : -int64_t(mag)) : int64_t(mag);
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloatSyntax(std::string_view t) {
  // The form is checked before std::from_chars sees the text, because from_chars would also accept
  // words such as "inf" and "nan", which are plain text here.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional once some stand before
      // it: "1." passes, "." does not.
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool plainFloat(std::string_view t, Scalar& s) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  bool neg = !t.empty() && t[0] == '-';
  std::string_view body = t;
  // std::from_chars takes no leading plus, so the sign is cut off here and a minus is applied to
  // the result.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  for (auto w : kInf) {
    if (body == w) {
      s.kind = Scalar::kFloat;
      s.f =
          neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
  }
  for (auto w : kNan) {
    // Compared with the signed text, unlike the infinities: "-.inf" is a number, "-.nan" stays
    // text.
    if (t == w) {
      s.kind = Scalar::kFloat;
      s.f = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  if (!isFloatSyntax(t)) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return false;  // out of range
  s.kind = Scalar::kFloat;
  s.f = neg ? -v : v;
  return true;
}

// Nodes that are no scalar come back as kText, which makes the numeric and bool readers end in
// their type error. A core tag does not force a kind: "!!int abc" is still text.
Scalar resolve(const YAML::Node& n) {
  Scalar s;
  if (n.IsNull()) {
    s.kind = Scalar::kNull;
    return s;
  }
  if (!n.IsScalar()) return s;
  const std::string& tag = n.Tag();
  // Quoted and block scalars, and !!str, are text; a plain scalar (or one with
  // another core tag) is resolved by its form.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  if (tag != "?" && tag.rfind("tag:yaml.org,2002:", 0) != 0) return s;
  const std::string& t = n.Scalar();
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    s.kind = Scalar::kNull;
  } else if (t == "true" || t == "True" || t == "TRUE") {
    s.kind = Scalar::kBool;
    s.b = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    s.kind = Scalar::kBool;
  } else if (!plainInt(t, s)) {
    plainFloat(t, s);
  }
  return s;
}

std::string describe(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  if (n.IsNull()) return "null";
  std::string_view t = n.Scalar();
  constexpr size_t kMax = 60;
  if (t.size() > kMax) return Quote(t.substr(0, kMax)) + "...";
  return Quote(t);
}

// The tag "?" marks a plain scalar, so a quoted "<<" is an ordinary key.
bool isMergeKey(const YAML::Node& k) {
  return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<";
}

}  // namespace

std::string Decoder::Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out.append(path).append(".").append(key);
  return out;
}

Error Decoder::errorAt(const YAML::Node& n, const std::string& path,
                       std::string_view problem) const {
  std::string text;
  YAML::Mark m = n.Mark();
  if (m.line >= 0) text = fmt::format("line {}: ", m.line + 1);
  if (!path.empty()) text.append(path).append(": ");
  text.append(problem);
  return Error(std::move(text));
}

Status Decoder::typeError(const YAML::Node& n, const std::string& path,
                          std::string_view want) const {
  return Fail(errorAt(n, path, fmt::format("cannot use {} as {}", describe(n), want)));
}

// Counts visits, not distinct nodes: aliases share one node, so a small document can unfold into a
// huge walk. Nothing here gives units back, so several passes by one decoder add up.
Status Decoder::visit(const YAML::Node& n, const std::string& path) {
  if (budget_ == 0) return Fail(errorAt(n, path, "document contains excessive aliasing"));
  --budget_;
  return {};
}

Status Decoder::Str(const YAML::Node& n, const std::string& path, std::string& out) {
  RETURN_IF_ERROR(visit(n, path));
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return typeError(n, path, "text");
  // The raw text is kept, so an unquoted 010 or yes arrives as "010" or "yes" and needs no quotes
  // in the file.
  out = n.Scalar();
  return {};
}

Status Decoder::Int(const YAML::Node& n, const std::string& path, int64_t& out) {
  RETURN_IF_ERROR(visit(n, path));
  Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::kNull:
      // A key with an empty value overwrites whatever out held before, including a default set by
      // the caller; an absent key leaves it alone.
      out = 0;
      return {};
    case Scalar::kInt:
      out = s.i;
      return {};
    case Scalar::kFloat:
      // 1e3 is a whole number; 1.5 or 1e30 is not an int.
      if (s.f == std::trunc(s.f) && s.f >= -9223372036854775808.0 && s.f < 9223372036854775808.0) {
        // The test above keeps this cast defined. Its upper bound is exclusive because 2^63 is
        // exact as a double but does not fit; NaN fails the comparison with its own truncation,
        // and the infinities fail the range.
        out = static_cast<int64_t>(s.f);
        return {};
      }
      break;
    default:
      break;
  }
  return typeError(n, path, "an integer");
}

Status Decoder::Float(const YAML::Node& n, const std::string& path, double& out) {
  RETURN_IF_ERROR(visit(n, path));
  Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::kNull:
      out = 0;
      return {};
    case Scalar::kInt:
      out = static_cast<double>(s.i);
      return {};
    case Scalar::kFloat:
      // Infinities and NaN pass through as numbers, so a caller that needs a finite value has to
      // test for it.
      out = s.f;
      return {};
    default:
      return typeError(n, path, "a number");
  }
}

Status Decoder::Bool(const YAML::Node& n, const std::string& path, bool& out) {
  RETURN_IF_ERROR(visit(n, path));
  Scalar s = resolve(n);
  if (s.kind == Scalar::kNull || s.kind == Scalar::kBool) {
    out = s.b;
    return {};
  }
  // Just plain scalars get this second chance; a quoted "yes" is text and remains a type error.
  if (n.IsScalar() && n.Tag() == "?") {
    // The older YAML spellings, accepted where a bool is expected.
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto w : kTrue) {
      if (n.Scalar() == w) {
        out = true;
        return {};
      }
    }
    for (auto w : kFalse) {
      if (n.Scalar() == w) {
        out = false;
        return {};
      }
    }
  }
  return typeError(n, path, "a bool (true or false)");
}

Status Decoder::Port(const YAML::Node& n, const std::string& path, uint16_t& out) {
  int64_t v = 0;
  RETURN_IF_ERROR(Int(n, path, v));
  // Tested on the full integer before narrowing, since 65616 would otherwise wrap to port 80.
  if (v < 0 || v > 65535) return typeError(n, path, "a port (0 to 65535)");
  out = static_cast<uint16_t>(v);
  return {};
}

// Appends the keys of n to out, then those of its merged mappings, recursively. The first key to
// enter present wins, so a mapping's own keys beat merged ones wherever "<<" stands, and earlier
// merges beat later ones. With base {a: 5, b: 2}, the mapping {<<: base, a: 1} gives a = 1 and b =
// 2.
Status Decoder::collect(const YAML::Node& n, const std::string& path,
                        const std::function<bool(std::string_view)>& strict,
                        std::vector<Entry>& out, std::set<std::string>& present,
                        std::vector<YAML::Node>& seen) {
  RETURN_IF_ERROR(visit(n, path));
  if (n.IsNull()) return {};
  if (!n.IsMap()) return typeError(n, path, "a mapping");
  std::vector<YAML::Node> merges;
  std::map<std::string, int> mine;  // this mapping's keys and their lines
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node k = it->first;
    if (isMergeKey(k)) {
      merges.push_back(it->second);
      continue;
    }
    std::string key;
    if (k.IsScalar()) {
      key = k.Scalar();
    } else if (!k.IsNull()) {
      return Fail(errorAt(k, path, fmt::format("cannot use {} as a key", describe(k))));
    }
    // A repeated key is an error just where strict accepts it; otherwise the first one is kept.
    // The map mine covers this one mapping, so overriding a merged key is no duplicate.
    if (strict(key)) {
      int line = k.Mark().line + 1;
      auto [at, fresh] = mine.emplace(key, line);
      if (!fresh) {
        return Fail(errorAt(k, path,
                            fmt::format("{} is given twice in one mapping (first at line {})",
                                        Quote(key), at->second)));
      }
    }
    if (present.insert(key).second) out.push_back({key, it->second, k});
  }
  for (const auto& m : merges) {
    auto one = [&](const YAML::Node& src) -> Status {
      if (!src.IsMap()) {
        return Fail(errorAt(src, path, "a merge key (<<) needs a mapping or a list of mappings"));
      }
      // The test is for the same node, not equal content. It ends the recursion when anchors form
      // a cycle, and skipping a mapping already merged loses nothing, as its keys are in present.
      for (const auto& s : seen) {
        if (s.is(src)) return {};  // already merged, or a mapping merged into itself
      }
      seen.push_back(src);
      return collect(src, path, strict, out, present, seen);
    };
    if (m.IsSequence()) {
      for (const auto& e : m) RETURN_IF_ERROR(one(e));
    } else {
      RETURN_IF_ERROR(one(m));
    }
  }
  return {};
}

Result<std::vector<Decoder::Entry>> Decoder::entries(
    const YAML::Node& n, const std::string& path,
    const std::function<bool(std::string_view)>& strict) {
  std::vector<Entry> out;
  std::set<std::string> present;
  // The starting mapping counts as seen, so that a merge leading back to it stops at once.
  std::vector<YAML::Node> seen{n};
  RETURN_IF_ERROR(collect(n, path, strict, out, present, seen));
  return out;
}

Status Decoder::Each(const YAML::Node& n, const std::string& path, const EntryFn& fn) {
  // The names are data here, not settings, so any key given twice in one mapping is an error.
  ASSIGN_OR_RETURN(auto list, entries(n, path, [](std::string_view) { return true; }));
  for (const auto& e : list) RETURN_IF_ERROR(fn(e.key, e.keyNode, e.value));
  return {};
}

void Decoder::Warn(const YAML::Node& n, std::string text) {
  if (warnings_.size() >= kMaxWarnings) {
    ++unshown_;
    return;
  }
  const YAML::Mark m = n.Mark();
  warnings_.push_back({std::move(text), m.line >= 0 ? m.line + 1 : 0});
}

void Decoder::WarnUnknown(const YAML::Node& key, const std::string& path, std::string_view name,
                          std::span<const std::string_view> known) {
  // Keys that start with "x-" are left to the file's author, for instance to hold anchors, and
  // give no warning.
  if (name.starts_with("x-")) return;
  Warn(key, UnknownKeyText(Join(path, name), Nearest(name, known)));
}

// Runs the decoders in the order of the entries, not of fields. A field whose key is absent is not
// called, so its target keeps the value it had.
Status Decoder::Record(const YAML::Node& n, const std::string& path,
                       std::initializer_list<Field> fields) {
  auto known = [&](std::string_view key) {
    for (const auto& f : fields) {
      if (f.key == key) return true;
    }
    return false;
  };
  // Duplicates are errors just for the keys in fields. An unknown key given twice is collected
  // once and so warned about at most once.
  ASSIGN_OR_RETURN(auto list, entries(n, path, known));
  std::vector<std::string_view> names;
  for (const auto& e : list) {
    bool read = false;
    for (const auto& f : fields) {
      if (f.key == e.key) {
        RETURN_IF_ERROR(f.decode(e.value, Join(path, f.key)));
        read = true;
        break;
      }
    }
    if (read) continue;
    if (path.empty() && !topKeys_.empty()) {
      // The top level is read in more than one pass; each knows all its keys.
      if (noteTop_ && std::find(topKeys_.begin(), topKeys_.end(), e.key) == topKeys_.end()) {
        WarnUnknown(e.keyNode, path, e.key, topKeys_);
      }
      continue;
    }
    // Filled at the first unknown key and reused for later ones, so a mapping without any builds
    // no list.
    if (names.empty()) {
      for (const auto& f : fields) names.push_back(f.key);
    }
    WarnUnknown(e.keyNode, path, e.key, names);
  }
  return {};
}

}  // namespace velmora::config
