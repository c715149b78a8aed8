// The UDP socket of a flow collector: resolving its listen address, opening
// and binding it with the receive-buffer setting. Shared by the collectors of
// every flow format, so they all listen alike.
//
// Thread-safety: free functions without state.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace velmora::ipfix {

// Checks that `listen` ("host:port" or "[v6]:port") resolves, without
// opening a socket. Errors: "resolve %q: %w".
Status CheckListenAddress(std::string_view listen);

// Resolves `listen` (an empty host means every local address, served by one
// dual-stack IPv6 socket on which IPv4 senders arrive as IPv4-mapped
// addresses; an IPv4 socket where the host has no IPv6), opens a UDP socket
// with the kernel's drop count enabled and a receive buffer of `rcvbuf`
// bytes (0 leaves the system default; SO_RCVBUFFORCE where the process may,
// else SO_RCVBUF), and binds it. Returns the descriptor, which the caller
// closes. Errors: "resolve %q: %w", "listen %q: %w"; no socket stays open.
Result<int> OpenUdpSocket(std::string_view listen, int rcvbuf);

// The UDP port a socket is bound to (0 when the kernel does not say).
uint16_t BoundPort(int fd);
// The socket's receive buffer size as the kernel reports it, in bytes (0
// when it does not say).
int ReceiveBufferSize(int fd);

}  // namespace velmora::ipfix
