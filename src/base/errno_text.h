// The text of a system error number in the style of our messages.
#pragma once

#include <string>

namespace velmora {

// strerror's text for err with its first letter in lower case ("no such file
// or directory"). Thread-safe.
std::string ErrnoText(int err);

}  // namespace velmora
