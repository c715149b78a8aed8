// Name-based UUIDs (version 5, SHA-1, RFC 4122 section 4.3).
//
// A Uuid is a plain 16-byte value. NewSHA1 derives the same UUID from the same
// namespace and name in every process, so ids built from it are stable across
// restarts and hosts. Thread-safe: pure functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The canonical 8-4-4-4-12 lower-case hexadecimal text (36 characters).
  std::string String() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The RFC 4122 URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kUrlNamespace{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// The version-5 UUID of name's bytes in namespace space.
Uuid NewSHA1(const Uuid& space, std::string_view name);

// Parses the 36-character text form (either case). Error: `invalid uuid "x"`.
Result<Uuid> ParseUuid(std::string_view text);

}  // namespace velmora
