#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>

#include "base/errno_text.h"

namespace velmora::daemon {

namespace {

Status send(std::string_view fields, std::string_view status) {
  std::string msg(fields);
  std::string line(status);
  std::replace(line.begin(), line.end(), '\n', ' ');
  msg += "STATUS=" + line;
  // 0 without NOTIFY_SOCKET, > 0 once sent, -errno on failure. The variable is
  // left in place: the daemon sends more than one message.
  const int rc = sd_notify(0, msg.c_str());
  if (rc < 0) return Failf("notify the service manager: {}", ErrnoText(-rc));
  return {};
}

}  // namespace

Status NotifyReady(std::string_view status) { return send("READY=1\n", status); }

Status NotifyStopping(std::string_view status) { return send("STOPPING=1\n", status); }

Status NotifyStatus(std::string_view status) { return send("", status); }

}  // namespace velmora::daemon
