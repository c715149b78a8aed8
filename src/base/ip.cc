#include "base/ip.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace velmora {

IpAddr IpAddr::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return IpAddr();
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return V4(reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return V6(in6->sin6_addr.s6_addr);
  }
  return IpAddr();
}

namespace {

// Parses dotted-decimal IPv4 into 4 bytes. Leading zeros are refused (they are
// read as octal by some tools, so "010.0.0.1" is ambiguous).
std::optional<std::string> ParseV4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return "IPv4 field must be a decimal number";
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return "IPv4 field has value >255";
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    out[field++] = static_cast<uint8_t>(v);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return "IPv4 address too short";
    ++i;
  }
  if (i != s.size()) return "unexpected character after IPv4 address";
  return std::nullopt;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> ParseV6(std::string_view s, uint8_t out[16]) {
  if (s.find('%') != std::string_view::npos) return "IPv6 zones are not allowed";
  uint8_t b[16] = {};
  int ellipsis = -1;  // byte index where "::" stands
  int n = 0;          // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return std::nullopt;
    }
  }
  while (i < s.size()) {
    // One group: up to 4 hex digits, or an embedded IPv4 address at the end.
    size_t start = i;
    int v = 0;
    while (i < s.size() && HexVal(s[i]) >= 0) {
      v = v * 16 + HexVal(s[i]);
      ++i;
      if (i - start > 4) return "each colon-separated field must have at most 4 hex digits";
    }
    if (i == start) return "each colon-separated field must have at least one digit";
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return "embedded IPv4 address must replace the final 2 fields";
      if (n + 4 > 16) return "too many hex fields";
      uint8_t v4[4];
      if (auto err = ParseV4(s.substr(start), v4)) return *err;
      std::memcpy(b + n, v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return "too many hex fields";
    b[n++] = static_cast<uint8_t>(v >> 8);
    b[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return "trailing colon";
    }
  }
  if (ellipsis >= 0) {
    if (n == 16) return "the :: must expand to at least one field of zeros";
    int tail = n - ellipsis;
    std::memmove(b + 16 - tail, b + ellipsis, tail);
    std::memset(b + ellipsis, 0, 16 - n);
  } else if (n != 16) {
    return "address string too short";
  }
  std::memcpy(out, b, 16);
  return std::nullopt;
}

}  // namespace

Result<IpAddr> IpAddr::ParseRaw(std::string_view text) {
  if (text.empty()) return Fail(Error("invalid IP address: empty text"));
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (auto err = ParseV4(text, b)) {
      return Failf("invalid IP address {}: {}", Quote(text), *err);
    }
    return V4(b);
  }
  uint8_t b[16];
  if (auto err = ParseV6(text, b)) {
    return Failf("invalid IP address {}: {}", Quote(text), *err);
  }
  return Raw16(b);
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  auto r = ParseRaw(text);
  if (!r) return r;
  return r->Unmap();
}

std::optional<IpAddr> IpAddr::Masked(int bits) const {
  if (!IsValid() || bits < 0 || bits > BitLen()) return std::nullopt;
  IpAddr out = *this;
  int base = Is4() ? 12 : 0;
  int total = BitLen();
  for (int bit = bits; bit < total;) {
    int byte = base + bit / 8;
    int within = bit % 8;
    if (within == 0) {
      out.bytes_[byte] = 0;
      bit += 8;
    } else {
      out.bytes_[byte] &= static_cast<uint8_t>(0xFF << (8 - within));
      bit += 8 - within;
    }
  }
  return out;
}

namespace {

// The decimal text of every byte value (up to three digits, in four bytes so
// that each is one copy) and its length. Keys of IPv4 addresses are rendered
// this way on the per-flow path.
struct octetTexts {
  char text[256][4];
  uint8_t len[256];
  constexpr octetTexts() : text{}, len{} {
    for (int v = 0; v < 256; ++v) {
      char* t = text[v];
      uint8_t n = 0;
      if (v >= 100) t[n++] = char('0' + v / 100);
      if (v >= 10) t[n++] = char('0' + v / 10 % 10);
      t[n++] = char('0' + v % 10);
      len[v] = n;
    }
  }
};
constexpr octetTexts kOctets;

}  // namespace

size_t IpAddr::AppendTo(char* out) const {
  char* p = out;
  if (fam_ == Family::kV4) {
    // Each copy writes four bytes; the dot or the next octet overwrites what
    // follows a value's digits (out holds kMaxTextLen bytes).
    for (int i = 0; i < 4; ++i) {
      const uint8_t v = bytes_[12 + i];
      std::memcpy(p, kOctets.text[v], 4);
      p += kOctets.len[v];
      if (i < 3) *p++ = '.';
    }
    return p - out;
  }
  if (fam_ == Family::kNone) {
    static constexpr std::string_view kInvalid = "invalid IP";
    std::memcpy(out, kInvalid.data(), kInvalid.size());
    return kInvalid.size();
  }
  if (IsV4Mapped()) {
    // RFC 5952 section 5: the mapped IPv4 part in dotted decimal.
    static constexpr std::string_view kPre = "::ffff:";
    std::memcpy(p, kPre.data(), kPre.size());
    return kPre.size() + Unmap().AppendTo(p + kPre.size());
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // Longest run of two or more zero groups; leftmost on a tie (RFC 5952 4.2).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) *p++ = ':';
    uint16_t v = g[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  return p - out;
}

std::string IpAddr::ToString() const {
  char buf[kMaxTextLen];
  return std::string(buf, AppendTo(buf));
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Failf("invalid prefix {}: no '/'", Quote(text));
  }
  std::string_view a = text.substr(0, slash), l = text.substr(slash + 1);
  if (a.find('%') != std::string_view::npos) {
    return Failf("invalid prefix {}: IPv6 zones cannot be present in a prefix", Quote(text));
  }
  auto addr = IpAddr::ParseRaw(a);
  if (!addr) return Fail(Error::Wrap(fmt::format("invalid prefix {}", Quote(text)), addr.error()));
  int bits = 0;
  bool ok = !l.empty() && l.size() <= 3 && (l.size() == 1 || l[0] != '0');
  for (char c : l) ok = ok && c >= '0' && c <= '9';
  if (ok) std::from_chars(l.data(), l.data() + l.size(), bits);
  if (!ok) return Failf("invalid prefix {}: bad bits after slash: {}", Quote(text), Quote(l));
  if (bits > addr->BitLen()) {
    return Failf("invalid prefix {}: prefix length out of range", Quote(text));
  }
  return Prefix(*addr, bits);
}

bool Prefix::Contains(const IpAddr& a) const {
  if (!a.IsValid() || a.family() != addr_.family()) return false;
  return ((TopBits(a) ^ TopBits(addr_)) & LeadingMask(bits_)) == 0;
}

std::string Prefix::ToString() const { return fmt::format("{}/{}", addr_, bits_); }

}  // namespace velmora
