// DatagramReader: the read loop of a flow collector's UDP socket, shared by
// the collectors of every flow format.
//
// One read takes up to kBatch datagrams: it waits for the first and takes
// those already there with it. When a read found the socket dry (fewer than
// kBatch), the reader pauses for kDryPause: under steady traffic the next
// datagram is a few microseconds away, and waiting for it alone would wake
// the thread once per datagram; a short pause lets a few gather for the next
// read (at 1.5 M records/s about 10 datagrams of 30 records), and that many
// fit any receive buffer. Every datagram goes to the handler with its
// source, source port and the time its read returned. The kernel's count of
// datagrams it dropped for a full receive buffer comes with each datagram
// (the socket is opened for it, see udp_socket.h) and is kept (SocketDrops).
//
// Cancellation: the stop_token's cancellation shuts the socket down, which
// wakes a blocked read; the descriptor stays open (the caller closes it, and
// never while Run runs).
//
// Thread-safety: Run from one thread at a time; SocketDrops from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include <absl/functional/function_ref.h>

#include "base/error.h"
#include "base/ip.h"

struct msghdr;

namespace velmora::ipfix {

class DatagramReader {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMaxDatagram = 65535;
  static constexpr auto kDryPause = std::chrono::microseconds(200);

  // Takes one datagram; false when stop ended a wait (for room in the queue).
  using Handler = absl::FunctionRef<bool(const IpAddr& source, uint16_t sourcePort,
                                         std::span<const uint8_t> datagram,
                                         std::chrono::system_clock::time_point arrival)>;

  // Reads fd and hands every datagram to handle until stop is requested or
  // handle returns false (returns kCanceled) or the socket fails (returns
  // "read: <reason>").
  Status Run(int fd, std::stop_token stop, Handler handle);

  // Datagrams the kernel dropped because the socket's receive buffer was
  // full, as of the latest datagram read (0 where the kernel does not say).
  uint64_t SocketDrops() const { return socketDrops_.load(std::memory_order_relaxed); }

 private:
  // Takes the kernel's drop count from a datagram's control messages.
  void noteKernelDrops(msghdr& msg);

  std::atomic<uint64_t> socketDrops_{0};
  uint32_t kernelDrops_ = 0;  // the kernel's 32-bit count at the latest datagram
};

}  // namespace velmora::ipfix
