// The process's open-files limit.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace velmora::daemon {

// Raises the soft RLIMIT_NOFILE to the hard limit, as a server that holds
// many connections needs, and gives the soft limit the process then runs with.
// Fails with "open files limit: <reason>" when the limit cannot be read; when
// it cannot be raised, gives the unchanged soft limit.
Result<uint64_t> RaiseOpenFilesLimit();

}  // namespace velmora::daemon
