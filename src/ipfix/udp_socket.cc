#include "ipfix/udp_socket.h"

#include "base/errno_text.h"
#include "base/host_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::ipfix {
namespace {

// Resolves listen to one socket address; an empty host gives the IPv6 wildcard.
Result<sockaddr_storage> resolve(std::string_view listen) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(listen));
  const std::string& host = hp.Host;
  const std::string& port = hp.Port;
  if (port.empty()) return Failf("missing port in address");
  // A port that is not a number is a service name for the resolver.
  uint16_t portNum = 0;
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    ASSIGN_OR_RETURN(portNum, ParsePort(port));
  }
  sockaddr_storage ss{};
  if (host.empty() && numeric) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(portNum);
    return ss;
  }
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(Error(text));
  }
  // Prefer an IPv4 address when the name has both, as resolvers for "udp" do.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&ss, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof ss));
  ::freeaddrinfo(res);
  return ss;
}

// Opens and binds a UDP socket; returns the descriptor.
Result<int> bindUdp(const sockaddr_storage& ss, int rcvbuf) {
  const int family = ss.ss_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", ErrnoText(errno));
  auto fail = [fd](std::string_view what) {
    int err = errno;
    ::close(fd);
    return Failf("{}: {}", what, ErrnoText(err));
  };
  if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      int off = 0;  // dual-stack: IPv4 exporters arrive as IPv4-mapped addresses
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return fail("setsockopt IPV6_V6ONLY");
      }
    }
  }
  // The kernel's count of datagrams it dropped for want of buffer comes
  // with each datagram read; without it (an old kernel) the count stays 0.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (rcvbuf > 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
      return fail("setsockopt SO_RCVBUF");
    }
  }
  const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  return fd;
}

}  // namespace

Status CheckListenAddress(std::string_view listen) {
  if (auto addr = resolve(listen); !addr) {
    return Fail(Wrapf(addr.error(), "resolve {}", Quote(listen)));
  }
  return {};
}

Result<int> OpenUdpSocket(std::string_view listen, int rcvbuf) {
  auto addr = resolve(listen);
  if (!addr) return Fail(Wrapf(addr.error(), "resolve {}", Quote(listen)));
  auto fd = bindUdp(*addr, rcvbuf);
  if (!fd && addr->ss_family == AF_INET6 && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: serve the wildcard with an IPv4 socket instead.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      sockaddr_storage v4{};
      auto* in = reinterpret_cast<sockaddr_in*>(&v4);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = in6->sin6_port;
      fd = bindUdp(v4, rcvbuf);
    }
  }
  if (!fd) return Fail(Wrapf(fd.error(), "listen {}", Quote(listen)));
  return *fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return 0;
  return ntohs(local.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

int ReceiveBufferSize(int fd) {
  int size = 0;
  socklen_t optLen = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &optLen);
  return size;
}

}  // namespace velmora::ipfix
