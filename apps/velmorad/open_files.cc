/*
 * Reads the open-files limit, raises its soft part if that differs, and returns the resulting
 * value.
 */
#include "open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace velmora::daemon {

Result<uint64_t> RaiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Failf("open files limit: {}", std::strerror(errno));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    // setrlimit writes both limits, so the copy carries the hard one unchanged.
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace velmora::daemon
