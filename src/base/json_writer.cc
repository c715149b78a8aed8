/*
 * Encodes strings, floats, times and nested containers as compact JSON appended to one string.
 * Each value method first calls beforeValue, which uses first_ and afterKey_ to decide whether a
 * comma is due, and then appends its text. An unencodable value does not stop the writing: fail
 * keeps the first error in status_, and Finish returns it in place of the text. Pairing Begin with
 * End calls is up to the caller.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace velmora {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not
// valid (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8SeqLen(std::string_view s, uint32_t& cp) {
  // s must not be empty. Bytes are read as unsigned because a signed char would make 0xC3
  // negative, and it would then pass the c < 0x80 test as ASCII.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // min is the smallest code point that needs n bytes, which catches overlong forms: C0 AF decodes
  // to 0x2F, below 0x80. ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8SeqLen(s.substr(i), cp);
    // Just one byte is skipped, so decoding resumes at the next one and a bad sequence can yield
    // several replacements: ED A0 80 gives three.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

Status AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return Failf("json: unsupported value: NaN");
  if (std::isinf(v)) return Failf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[64];
  // The longest result has 24 characters, as in -1.7976931348623157e+308, so buf is large enough.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus sign, so the plus is stepped over: e+21 gives 21, e-07
  // gives -7.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  // The sign comes from the text, not from v < 0, so negative zero is written as -0.
  if (neg) out += '-';
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return {};
  }
  if (a == 0) {
    out += '0';
    return {};
  }
  // Plain notation: the decimal point goes after exp + 1 digits.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // 1e-6 has the digit 1 and point -5, so five zeros follow "0." to give 0.000001. 1e20 has point
  // 21 and gets 20 trailing zeros; 123456.789 has point 6 and is split after six digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return {};
}

// Key has already placed the comma for its member, so the value after it just clears afterKey_.
// Otherwise the innermost open container decides: its first element gets no comma, later ones do.
// At top level nothing is added.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::fail(Error err) {
  if (status_.has_value()) status_ = Fail(std::move(err));
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, which has to see the enclosing container's entry.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Uncovers the parent's entry, already false since the matching Begin, so the next sibling gets
  // a comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  beforeValue();
  if (auto st = AppendJsonFloat(out_, v); !st.has_value()) {
    // AppendJsonFloat added nothing, so null fills the value's place and the text stays well
    // formed.
    out_ += "null";
    fail(std::move(st).error());
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Time(std::chrono::system_clock::time_point t) {
  // The offset is looked up for t, not for the present, so a summer time keeps its summer offset
  // in winter.
  return Time(t, LocalUtcOffset(t));
}

JsonWriter& JsonWriter::Time(std::chrono::system_clock::time_point t,
                             std::chrono::seconds utc_offset) {
  beforeValue();
  out_ += '"';
  if (auto st = AppendRFC3339Nano(out_, t, utc_offset); !st.has_value()) {
    fail(std::move(st).error());
  }
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

Result<std::string> JsonWriter::Finish() && {
  if (!status_.has_value()) return Fail(status_.error());
  return std::move(out_);
}

}  // namespace velmora
