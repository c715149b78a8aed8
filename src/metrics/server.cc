#include "metrics/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace velmora::metrics {
namespace {

struct hostPort {
  std::string host;
  int port = 0;
};

Result<hostPort> splitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Failf("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("too many colons in address");
  }
  if (port.empty() || port.size() > 5) return Failf("invalid port {}", Quote(port));
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("invalid port {}", Quote(port));
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Failf("invalid port {}", Quote(port));
  return hostPort{std::string(host), p};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr,
                                               httplib::Server::Handler handler,
                                               Duration headerTimeout) {
  auto hp = splitHostPort(addr);
  if (!hp) return Fail(Wrapf(hp.error(), "listen {}", addr));

  std::unique_ptr<Server> s(new Server());
  s->addr_ = std::string(addr);
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(headerTimeout);
  s->svr_.set_read_timeout(timeout.count() / 1000000, timeout.count() % 1000000);
  // httplib's default options add SO_REUSEPORT, with which a second listener
  // on a busy port binds without an error; keep only SO_REUSEADDR.
  s->svr_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method and every path.
  s->svr_.Get(".*", handler);
  s->svr_.Post(".*", handler);
  s->svr_.Put(".*", handler);
  s->svr_.Patch(".*", handler);
  s->svr_.Delete(".*", handler);
  s->svr_.Options(".*", handler);

  // An empty host means every address: a passive look-up of no name.
  const int flags = hp->host.empty() ? AI_PASSIVE : 0;
  errno = 0;
  if (hp->port == 0) {
    s->port_ = s->svr_.bind_to_any_port(hp->host, flags);
  } else {
    s->port_ = s->svr_.bind_to_port(hp->host, hp->port, flags) ? hp->port : -1;
  }
  if (s->port_ < 0) {
    const int err = errno;
    if (err != 0) return Failf("listen {}: {}", addr, std::strerror(err));
    return Failf("listen {}: cannot resolve or bind the address", addr);
  }
  return s;
}

Server::~Server() = default;

Status Server::Serve() {
  serving_ = true;
  if (stopping_) {
    serving_ = false;
    return {};
  }
  const bool ok = svr_.listen_after_bind();
  serving_ = false;
  if (!ok && !stopping_) return Failf("serve {}: accepting connections failed", addr_);
  return {};
}

void Server::Shutdown() {
  stopping_ = true;
  // httplib's stop only acts on a running loop: wait for a Serve that has
  // begun but not yet started its loop.
  while (serving_ && !svr_.is_running()) std::this_thread::yield();
  svr_.stop();
}

Status ListenAndServe(std::string_view addr, httplib::Server::Handler handler,
                      std::stop_token stop) {
  ASSIGN_OR_RETURN(auto server, Server::Listen(addr, std::move(handler)));
  std::stop_callback onStop(stop, [&server] { server->Shutdown(); });
  return server->Serve();
}

}  // namespace velmora::metrics
