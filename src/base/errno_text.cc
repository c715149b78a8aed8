#include "base/errno_text.h"

#include <cctype>
#include <cstring>

namespace velmora {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace velmora
