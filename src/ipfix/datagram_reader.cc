#include "ipfix/datagram_reader.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errno_text.h"

namespace velmora::ipfix {

Status DatagramReader::Run(int fd, std::stop_token stop, Handler handle) {
  struct Slot {
    sockaddr_storage from;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  };
  std::vector<uint8_t> bufs(kBatch * kMaxDatagram);
  std::vector<Slot> slots(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    Slot& sl = slots[i];
    sl.iov = {bufs.data() + i * kMaxDatagram, kMaxDatagram};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &sl.from;
    m.msg_iov = &sl.iov;
    m.msg_iovlen = 1;
    m.msg_control = sl.control;
  }
  // The watcher: shutting the socket down wakes a blocked read (it then
  // returns 0) and makes every later read return at once. The caller closes
  // the descriptor only after Run returned and this callback is gone, so it
  // is never reused under it.
  std::stop_callback watcher(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  while (true) {
    if (stop.stop_requested()) return Fail(kCanceled);
    // A read shortens the lengths of the slots it fills.
    for (size_t i = 0; i < kBatch; ++i) {
      msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
      msgs[i].msg_hdr.msg_controllen = sizeof slots[i].control;
    }
    const int got = ::recvmmsg(fd, msgs.data(), unsigned(kBatch), MSG_WAITFORONE, nullptr);
    if (stop.stop_requested()) return Fail(kCanceled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", ErrnoText(errno));
    }
    const auto arrival = std::chrono::system_clock::now();
    for (int i = 0; i < got; ++i) {
      noteKernelDrops(msgs[i].msg_hdr);
      const auto* from = reinterpret_cast<const sockaddr*>(&slots[i].from);
      const uint16_t port =
          ntohs(from->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(from)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(from)->sin_port);
      if (!handle(IpAddr::FromSockaddr(from), port,
                  std::span<const uint8_t>(bufs.data() + i * kMaxDatagram, msgs[i].msg_len),
                  arrival)) {
        return Fail(kCanceled);
      }
    }
    if (got > 0 && size_t(got) < kBatch) std::this_thread::sleep_for(kDryPause);
  }
}

void DatagramReader::noteKernelDrops(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t count;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    // The kernel's count wraps at 32 bits; the difference does too.
    socketDrops_.fetch_add(uint32_t(count - kernelDrops_), std::memory_order_relaxed);
    kernelDrops_ = count;
  }
}

}  // namespace velmora::ipfix
