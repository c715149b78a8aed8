/*
 * Keeps an error as a shared constant node holding its full text, an optional sentinel address and
 * its cause. Wrap and WithDetail compose the text once and link the old node, so Message only
 * returns a stored string, while Cause and Is follow the links. Quote and NeedsQuote are separate
 * text helpers that share Utf8Len to tell valid UTF-8 from stray bytes.
 */
#include "base/error.h"

#include <cstdint>

namespace velmora {

struct Error::Node {
  std::string text;
  // Set only by the Sentinel constructor; wrapping nodes leave it null and are matched through
  // their cause.
  const Sentinel* id = nullptr;
  Error cause;  // empty when there is none
};

namespace {
// Message returns a reference, so an empty Error needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  node_ = std::move(n);
}

Error::Error(const Sentinel& s) {
  auto n = std::make_shared<Node>();
  n->text = s.text;
  // The address is the identity, so the sentinel must outlive the errors made from it.
  n->id = &s;
  node_ = std::move(n);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text.reserve(context.size() + 2 + cause.Message().size());
  n->text.append(context);
  n->text.append(": ");
  n->text.append(cause.Message());
  // Shares the cause's node instead of copying its chain.
  n->cause = cause;
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::WithDetail(const Error& cause, std::string_view detail) {
  auto n = std::make_shared<Node>();
  n->text.reserve(cause.Message().size() + 2 + detail.size());
  n->text.append(cause.Message());
  n->text.append(": ");
  n->text.append(detail);
  n->cause = cause;
  Error e;
  e.node_ = std::move(n);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->text : EmptyText(); }

// The pointer reaches into this error's node and stays valid only while some Error holds that
// node.
const Error* Error::Cause() const {
  if (!node_ || !node_->cause.node_) return nullptr;
  return &node_->cause;
}

bool Error::Is(const Sentinel& s) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->id == &s) return true;
  }
  return false;
}

// Matches by node, or by the sentinel of target's outermost node alone. A target that merely wraps
// kCanceled has a null id there, so it matches only chains holding that same node.
bool Error::Is(const Error& target) const {
  if (!target.node_) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
    if (target.node_->id != nullptr && n->id == target.node_->id) return true;
  }
  return false;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to 0,
  // below 0x80, so they are invalid despite a well-formed bit pattern.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        // Escapes one byte and retries at the next, so a valid sequence after a stray byte is
        // kept.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      // Valid text above ASCII doesn't force quotes, but a single bad byte does.
      if (n == 0) return true;
      i += n;
      continue;
    }
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    ++i;
  }
  return false;
}

}  // namespace velmora
