#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <microhttpd.h>

#include "base/errno_text.h"
#include "base/host_port.h"
#include "base/ip.h"
#include "base/log.h"

namespace velmora::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr Duration kRefusalLogInterval = std::chrono::minutes(1);
// libmicrohttpd's own cap stays above ours, so that ours (which refuses at
// once and counts) is the one a client meets.
constexpr int kLibraryCapSlack = 64;
// Memory for one connection's request head and reply header.
constexpr size_t kConnectionMemory = 16 * 1024;

// The host and the checked numeric port of a listen address.
Result<HostPort> splitHostPort(std::string_view addr) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  RETURN_IF_ERROR(ParsePort(hp.Port));
  return hp;
}

// A listening socket on addr, or the error "listen <addr>: <reason>". An empty
// host listens on every address, IPv6 and IPv4 on one socket where the host
// has IPv6.
Result<int> listenOn(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return Fail(Wrapf(hp.error(), "listen {}", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (hp->Host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  const int gai =
      getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), hp->Port.c_str(), &hints, &res);
  if (gai != 0) return Failf("listen {}: {}", addr, gai_strerror(gai));
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  // Every address: the IPv6 wildcard with IPv4 mapped in first.
  if (hp->Host.empty()) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const addrinfo* ai) { return ai->ai_family == AF_INET6; });
  }
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (const addrinfo* ai : candidates) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6 && hp->Host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Failf("listen {}: {}", addr, ErrnoText(err));
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Fields*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result queue(MHD_Connection* c, const ServerResponse& r) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (!r.contentType.empty()) MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

}  // namespace

// One open connection as the server tracks it.
struct Server::conn {
  int fd = -1;
  IpAddr addr;
  Clock::time_point deadline = kNever;  // of the head or body being read
  bool cut = false;                     // shut down for a missed deadline
};

// One request while it is read and answered.
struct Server::exchange {
  std::string body;
  bool answered = false;  // a reply was queued before the body was read
};

struct Server::impl {
  std::string addr;
  Router router;
  ServerOptions opts;
  int port = 0;
  MHD_Daemon* daemon = nullptr;
  std::once_flag stopped;

  // Connections, caps and deadlines; mu guards everything below it.
  mutable std::mutex mu;
  std::condition_variable_any wake;
  absl::flat_hash_set<conn*> conns;
  absl::flat_hash_map<IpAddr, int> perAddress;
  Clock::time_point sweepAt = kNever;  // when the sweeper means to wake
  bool kicked = false;                 // an earlier deadline came in
  std::optional<Clock::time_point> lastRefusalLog;
  uint64_t refusedSinceLog = 0;
  std::jthread sweeper;

  ~impl() {
    for (conn* c : conns) delete c;
  }

  // The accept policy: refuses a connection beyond a cap.
  bool admit(const sockaddr* sa) {
    const IpAddr a = IpAddr::FromSockaddr(sa);
    const char* reason = nullptr;
    uint64_t report = 0;
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(conns.size()) >= opts.maxConnections) {
        reason = "connections";
      } else if (auto it = perAddress.find(a);
                 it != perAddress.end() && it->second >= opts.maxPerAddress) {
        reason = "address";
      }
      if (!reason) return true;
      ++refusedSinceLog;
      const auto now = Clock::now();
      if (!lastRefusalLog || now - *lastRefusalLog >= kRefusalLogInterval) {
        lastRefusalLog = now;
        report = std::exchange(refusedSinceLog, 0);
      }
    }
    if (opts.onRefused) opts.onRefused(reason);
    if (report > 0) {
      log::Warn("http connections refused", {{"server", opts.name},
                                             {"reason", reason},
                                             {"client", a.ToString()},
                                             {"refused", report},
                                             {"max_connections", opts.maxConnections},
                                             {"max_per_address", opts.maxPerAddress}});
    }
    return false;
  }

  conn* opened(int fd, const sockaddr* sa) {
    auto* c = new conn{fd, IpAddr::FromSockaddr(sa)};
    std::lock_guard lock(mu);
    conns.insert(c);
    ++perAddress[c->addr];
    setDeadlineLocked(c, Clock::now() + opts.headerTimeout);
    return c;
  }

  void closed(conn* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
      if (auto it = perAddress.find(c->addr); it != perAddress.end() && --it->second <= 0) {
        perAddress.erase(it);
      }
    }
    delete c;
  }

  void setDeadline(conn* c, Clock::time_point t) {
    std::lock_guard lock(mu);
    setDeadlineLocked(c, t);
  }

  void setDeadlineLocked(conn* c, Clock::time_point t) {
    c->deadline = t;
    if (t < sweepAt) {
      kicked = true;
      wake.notify_one();
    }
  }

  // Shuts down every connection past its deadline (the event loop then sees
  // the end of the stream and closes it); gives the next deadline.
  Clock::time_point sweepLocked(Clock::time_point now) {
    Clock::time_point next = kNever;
    for (conn* c : conns) {
      if (c->cut) continue;
      if (c->deadline <= now) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
      } else {
        next = std::min(next, c->deadline);
      }
    }
    return next;
  }

  void runSweeper(std::stop_token st) {
    std::unique_lock lock(mu);
    const auto kickedPred = [this] { return std::exchange(kicked, false); };
    while (!st.stop_requested()) {
      sweepAt = sweepLocked(Clock::now());
      if (sweepAt == kNever) {
        wake.wait(lock, st, kickedPred);
      } else {
        wake.wait_until(lock, st, sweepAt, kickedPred);
      }
    }
  }

  // libmicrohttpd's callbacks; cls is the impl.
  static MHD_Result onAccept(void* cls, const sockaddr* sa, socklen_t) {
    return static_cast<impl*>(cls)->admit(sa) ? MHD_YES : MHD_NO;
  }

  static void onConnection(void* cls, MHD_Connection* c, void** ctx,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* ca = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *ctx = self->opened(fd->connect_fd, ca->client_addr);
    } else if (*ctx) {
      self->closed(static_cast<conn*>(*ctx));
      *ctx = nullptr;
    }
  }

  static conn* connOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return i ? static_cast<conn*>(i->socket_context) : nullptr;
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** reqCtx, MHD_RequestTerminationCode) {
    auto* self = static_cast<impl*>(cls);
    delete static_cast<exchange*>(*reqCtx);
    *reqCtx = nullptr;
    // The next request's head is due within the header time from now.
    if (conn* k = connOf(c)) self->setDeadline(k, Clock::now() + self->opts.headerTimeout);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* data, size_t* size, void** reqCtx) {
    auto* self = static_cast<impl*>(cls);
    auto* ex = static_cast<exchange*>(*reqCtx);
    if (!ex) {
      // The head has arrived: the body is due within the body time.
      ex = new exchange();
      *reqCtx = ex;
      if (conn* k = connOf(c)) self->setDeadline(k, Clock::now() + self->opts.bodyTimeout);
      if (const char* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length")) {
        uint64_t n = 0;
        const char* end = cl + std::strlen(cl);
        auto [p, ec] = std::from_chars(cl, end, n);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > self->opts.maxBody)) {
          ex->answered = true;
          return queue(c, ServerResponse::Text(413, "request body too large"));
        }
      }
      return MHD_YES;
    }
    if (*size > 0) {
      if (ex->answered) {
        *size = 0;
        return MHD_YES;
      }
      if (ex->body.size() + *size > self->opts.maxBody) return MHD_NO;  // closes the connection
      ex->body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (ex->answered) return MHD_YES;
    // The whole request is here; the reply is bounded by the I/O timeout.
    conn* k = connOf(c);
    if (k) self->setDeadline(k, kNever);
    ServerRequest req;
    req.method = method;
    req.path = url;
    req.body = std::move(ex->body);
    MHD_get_connection_values(c, MHD_HEADER_KIND, collectField, &req.headers);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectField, &req.query);
    if (k) req.remote = k->addr.ToString();
    ex->answered = true;
    return queue(c, self->router.Route(req));
  }

  void stop() {
    std::call_once(stopped, [this] {
      // libmicrohttpd closes the listening socket it was given.
      if (daemon) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
      }
      sweeper.request_stop();
      if (sweeper.joinable()) sweeper.join();
    });
  }
};

Result<std::unique_ptr<Server>> Server::Start(std::string_view addr, Router router,
                                              ServerOptions opts) {
  ASSIGN_OR_RETURN(const int fd, listenOn(addr));
  auto p = std::make_unique<impl>();
  p->addr = std::string(addr);
  p->router = std::move(router);
  p->opts = std::move(opts);
  p->opts.maxConnections = std::max(p->opts.maxConnections, 1);
  p->opts.maxPerAddress = std::max(p->opts.maxPerAddress, 1);
  p->opts.threads = std::max(p->opts.threads, 1);
  p->port = boundPort(fd);

  const auto ioSeconds = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(p->opts.ioTimeout).count());
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(p->opts.maxConnections + kLibraryCapSlack), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(ioSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&impl::onConnection), p.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&impl::onCompleted), p.get()},
  };
  if (p->opts.threads > 1) {
    items.push_back({MHD_OPTION_THREAD_POOL_SIZE, p->opts.threads, nullptr});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});

  p->sweeper = std::jthread([raw = p.get()](std::stop_token st) { raw->runSweeper(st); });
  errno = 0;
  p->daemon = MHD_start_daemon(flags, 0, &impl::onAccept, p.get(), &impl::onRequest, p.get(),
                               MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!p->daemon) {
    // The listening socket is left open here rather than risk closing a
    // descriptor the library already closed and another thread reused.
    const int err = errno;
    p->stop();
    return Failf("start {}: {}", addr,
                 err != 0 ? ErrnoText(err) : "the HTTP server could not start");
  }
  return std::unique_ptr<Server>(new Server(std::move(p)));
}

Server::Server(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port; }

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

void Server::Stop() { impl_->stop(); }

}  // namespace velmora::http
