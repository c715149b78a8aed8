// Readiness and status messages to the service manager (systemd's notify
// protocol, through libsystemd). The manager names its socket in the
// environment variable NOTIFY_SOCKET; without it every call here does nothing
// and succeeds, so the daemon behaves the same outside a Type=notify unit.
//
// Thread-safety: safe from any thread (each call sends one datagram).
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmora::daemon {

// READY=1 with a status line: the daemon has bound its sockets, opened its
// store and started serving.
Status NotifyReady(std::string_view status);

// STOPPING=1 with a status line: the orderly stop has begun.
Status NotifyStopping(std::string_view status);

// A status line alone (STATUS=...), shown by `systemctl status`. A line break
// in status is sent as a space, since each line of the message is one field.
Status NotifyStatus(std::string_view status);

}  // namespace velmora::daemon
