#include "metrics/server.h"

#include "base/errno_text.h"
#include "base/host_port.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace velmora::metrics {
namespace {

struct listenAddr {
  std::string host;
  int port = 0;
};

// The host and numeric port of a listen address.
Result<listenAddr> hostAndPort(std::string_view addr) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  ASSIGN_OR_RETURN(uint16_t port, ParsePort(hp.Port));
  return listenAddr{std::move(hp.Host), port};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr,
                                               httplib::Server::Handler handler,
                                               Duration headerTimeout) {
  auto hp = hostAndPort(addr);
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
    if (err != 0) return Failf("listen {}: {}", addr, ErrnoText(err));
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
