// Small UDP and queue helpers for the collector's loopback tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "ipfix/collector.h"

namespace velmora::ipfix::testing {

// A UDP socket bound to a local address (port chosen by the system).
class UdpSocket {
 public:
  // family AF_INET or AF_INET6; addr the local address text to bind.
  UdpSocket(int family, const char* addr) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The bound port.
  uint16_t port() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l);
    return ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // Sends one datagram to addr:port; true when the whole datagram was sent.
  bool SendTo(const char* addr, uint16_t port, std::span<const uint8_t> data) const {
    sockaddr_storage ss{};
    if (family_ == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, addr, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
    }
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len()) ==
           ssize_t(data.size());
  }

 private:
  socklen_t len() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  int family_;
  int fd_ = -1;
};

// Runs a collector on its own thread; the destructor cancels and joins.
class RunningCollector {
 public:
  explicit RunningCollector(Collector& c)
      : thread_([this, &c] { result_.set_value(c.Run(stop_.get_token())); }) {}
  ~RunningCollector() { stop_.request_stop(); }

  void Stop() { stop_.request_stop(); }
  // Waits up to timeout for Run to return; nullopt when it has not.
  std::optional<Status> Wait(std::chrono::milliseconds timeout) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  std::stop_source stop_;
  std::promise<Status> result_;
  std::future<Status> done_ = result_.get_future();
  std::jthread thread_;
};

// Takes records from q until n have come or timeout has passed.
inline std::vector<FlowRecord> DrainN(BoundedQueue<FlowRecord>& q, size_t n,
                                      std::chrono::milliseconds timeout) {
  std::vector<FlowRecord> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    q.DrainUntil(out, n - out.size(), deadline, std::stop_token());
  }
  return out;
}

}  // namespace velmora::ipfix::testing
