/*
 * Wraps libuuid's formatting, SHA-1 generation and parsing around the 16-byte value.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace velmora {

std::string Uuid::String() const {
  // 36 characters plus the terminating NUL that libuuid writes.
  char out[37];
  uuid_unparse_lower(bytes.data(), out);
  return std::string(out, 36);
}

Uuid NewSHA1(const Uuid& space, std::string_view name) {
  Uuid u;
  uuid_generate_sha1(u.bytes.data(), space.bytes.data(), name.data(), name.size());
  return u;
}

Result<Uuid> ParseUuid(std::string_view text) {
  Uuid u;
  // The range form needs no NUL terminator, which a string_view does not guarantee.
  if (text.size() != 36 ||
      uuid_parse_range(text.data(), text.data() + text.size(), u.bytes.data()) != 0) {
    return Failf("invalid uuid {}", Quote(text));
  }
  return u;
}

}  // namespace velmora
