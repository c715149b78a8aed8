// IP address and prefix values.
//
// IpAddr holds an IPv4 address, an IPv6 address (no zone) or nothing (unset). It is
// 17 bytes of plain data, compared and hashed by value. An unset address equals no
// real address and lies in no prefix. Every constructor that takes an address from
// the outside (text, wire bytes, sockaddr) folds an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) to plain IPv4; Raw16 keeps it, for prefixes written in that form.
// Text is dotted decimal for IPv4 and RFC 5952 for IPv6.
//
// Prefix is an address and a length; it contains only addresses of its own family
// whose leading bits match. Thread-safe: both are immutable values.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;

namespace velmora {

class IpAddr {
 public:
  enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  constexpr IpAddr() = default;

  // From 4 network-order bytes.
  static IpAddr V4(const uint8_t* b) {
    IpAddr a;
    a.AssignV4(b);
    return a;
  }
  // Makes this the address of 4 network-order bytes (what V4 returns),
  // written in place: a returned value is built on the stack and read back
  // whole before the writes of its parts are done, which stalled the
  // decoder on every record.
  void AssignV4(const uint8_t* b) {
    std::memset(bytes_.data(), 0, 12);
    std::memcpy(bytes_.data() + 12, b, 4);
    fam_ = Family::kV4;
  }
  // From a host-order 32-bit value (0xC0000207 is 192.0.2.7).
  static IpAddr V4(uint32_t host_order) {
    uint8_t b[4] = {uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8),
                    uint8_t(host_order)};
    return V4(b);
  }
  // From 16 network-order bytes; an IPv4-mapped address becomes IPv4.
  static IpAddr V6(const uint8_t* b) {
    IpAddr a = Raw16(b);
    if (a.IsV4Mapped()) a.fam_ = Family::kV4;  // bytes 12..15 already hold it
    if (a.fam_ == Family::kV4) std::memset(a.bytes_.data(), 0, 12);
    return a;
  }
  // From 16 bytes, kept as IPv6 even when IPv4-mapped.
  static IpAddr Raw16(const uint8_t* b) {
    IpAddr a;
    a.fam_ = Family::kV6;
    std::memcpy(a.bytes_.data(), b, 16);
    return a;
  }
  // From a socket address (AF_INET or AF_INET6, port dropped, zone dropped);
  // unset for any other family.
  static IpAddr FromSockaddr(const sockaddr* sa);

  // Parses "192.0.2.7", "2001:db8::7" or "::ffff:192.0.2.7" (folded to IPv4).
  // Zones and anything else are refused with a message naming the fault.
  static Result<IpAddr> Parse(std::string_view text);
  // Parses without folding an IPv4-mapped IPv6 address.
  static Result<IpAddr> ParseRaw(std::string_view text);

  bool IsValid() const { return fam_ != Family::kNone; }
  bool Is4() const { return fam_ == Family::kV4; }
  bool Is6() const { return fam_ == Family::kV6; }
  Family family() const { return fam_; }
  // 32, 128, or 0 when unset.
  int BitLen() const { return fam_ == Family::kV4 ? 32 : fam_ == Family::kV6 ? 128 : 0; }
  bool IsV4Mapped() const {
    static constexpr uint8_t kPre[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return fam_ == Family::kV6 && std::memcmp(bytes_.data(), kPre, 12) == 0;
  }
  // The IPv4 form of an IPv4-mapped address; otherwise the address unchanged.
  IpAddr Unmap() const {
    if (!IsV4Mapped()) return *this;
    return V4(bytes_.data() + 12);
  }

  // Network-order bytes: 4 for IPv4 (the last four of the 16), 16 for IPv6.
  const uint8_t* data() const { return fam_ == Family::kV4 ? bytes_.data() + 12 : bytes_.data(); }
  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  // Host-order value of an IPv4 address.
  uint32_t V4Value() const {
    return uint32_t(bytes_[12]) << 24 | uint32_t(bytes_[13]) << 16 | uint32_t(bytes_[14]) << 8 |
           bytes_[15];
  }

  // The address with every bit beyond `bits` cleared; nullopt when bits is
  // outside 0..BitLen() or the address is unset.
  std::optional<IpAddr> Masked(int bits) const;

  // Dotted decimal or RFC 5952; "invalid IP" when unset.
  std::string ToString() const;
  // Appends the text to out without other allocation; returns the length written.
  size_t AppendTo(char* out) const;  // out must hold kMaxTextLen bytes
  static constexpr size_t kMaxTextLen = 46;

  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    // Two words rather than std::array's comparison, which g++ makes a call
    // to memcmp: addresses are compared on the per-flow path.
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes_.data(), 8);
    std::memcpy(&a1, a.bytes_.data() + 8, 8);
    std::memcpy(&b0, b.bytes_.data(), 8);
    std::memcpy(&b1, b.bytes_.data() + 8, 8);
    return a.fam_ == b.fam_ && ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
    if (auto c = a.fam_ <=> b.fam_; c != 0) return c;
    int r = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16);
    return r < 0   ? std::strong_ordering::less
           : r > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }
  template <typename H>
  friend H AbslHashValue(H h, const IpAddr& a) {
    uint64_t hi, lo;
    std::memcpy(&hi, a.bytes_.data(), 8);
    std::memcpy(&lo, a.bytes_.data() + 8, 8);
    return H::combine(std::move(h), hi, lo, static_cast<uint8_t>(a.fam_));
  }

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 in bytes 12..15, zeros before
  Family fam_ = Family::kNone;
};

class Prefix {
 public:
  Prefix() = default;
  // addr is kept as given (not masked); bits must lie in 0..addr.BitLen().
  Prefix(IpAddr addr, int bits) : addr_(addr), bits_(bits) {}

  // Strict: an address, a slash and a decimal length within the family's width;
  // zones refused; host bits allowed and kept. An IPv4-mapped IPv6 address stays
  // IPv6 (such a prefix never contains a looked-up address, which is folded).
  static Result<Prefix> Parse(std::string_view text);

  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid(); }
  // The prefix with host bits cleared.
  Prefix Masked() const { return Prefix(*addr_.Masked(bits_), bits_); }
  // True when a has this prefix's family and its leading bits match.
  bool Contains(const IpAddr& a) const;
  // "address/bits" with the address as stored.
  std::string ToString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

// An address's bits as one 128-bit number aligned to the top (an IPv4 address
// fills the top 32 bits), for prefix arithmetic.
using AddrBits = unsigned __int128;

inline AddrBits TopBits(const IpAddr& a) {
  if (a.Is4()) return AddrBits(a.V4Value()) << 96;
  uint64_t hi, lo;
  std::memcpy(&hi, a.bytes16().data(), 8);
  std::memcpy(&lo, a.bytes16().data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return AddrBits(hi) << 64 | lo;
}

// The top len bits set (none for len <= 0; len must not exceed 128).
inline AddrBits LeadingMask(int64_t len) {
  return len <= 0 ? AddrBits(0) : ~AddrBits(0) << (128 - len);
}

// The IPv6 address of top-aligned bits x (kept as IPv6 even when IPv4-mapped).
inline IpAddr V6FromBits(AddrBits x) {
  uint64_t hi = uint64_t(x >> 64), lo = uint64_t(x);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  uint8_t b[16];
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  return IpAddr::Raw16(b);
}

}  // namespace velmora

template <>
struct fmt::formatter<velmora::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const velmora::IpAddr& a, fmt::format_context& ctx) const {
    char buf[velmora::IpAddr::kMaxTextLen];
    size_t n = a.AppendTo(buf);
    return fmt::formatter<std::string_view>::format(std::string_view(buf, n), ctx);
  }
};
template <>
struct fmt::formatter<velmora::Prefix> : fmt::formatter<std::string_view> {
  auto format(const velmora::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.ToString(), ctx);
  }
};
