// The daemon's HTTP server: event-driven, bounded, with deadlines.
//
// Server listens on one TCP address and answers requests through a Router.
// Connections are served by a small fixed set of event-loop threads (libmicro-
// httpd over epoll), so an idle or slow client costs memory and a file
// descriptor, never a thread. Handlers run on those threads: they must answer
// promptly (give ServerOptions::threads more than one thread when a handler may
// wait on something).
//
// What a client can rely on, and what bounds it:
// - The whole request head (request line and headers) must arrive within
//   headerTimeout of the connection being accepted, or of the end of the
//   previous reply on a kept-alive connection, however slowly it trickles;
//   otherwise the connection is closed. An idle kept-alive connection is thus
//   closed headerTimeout after its last reply.
// - A body must arrive whole within bodyTimeout of the head; a body larger than
//   maxBody is refused with 413 before it is read (when its length is
//   declared) or the connection is closed as soon as it grows past the limit.
// - No byte moving in either direction for ioTimeout closes the connection (a
//   client that does not read its reply).
// - At most maxConnections connections are open at once, at most
//   maxPerAddress from one client address; a connection beyond either cap is
//   closed at once, reported to onRefused (reason "connections" or
//   "address"), and logged at WARN at most once a minute per server with the
//   number refused since the previous line. With several threads the caps
//   may be passed by up to threads - 1 connections (the threads accept
//   concurrently).
//
// Start binds and starts serving; Stop (or the destructor) closes every open
// connection and returns once the server's threads have ended. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "http/router.h"

namespace velmora::http {

// The time allowed for a request head.
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(5);

struct ServerOptions {
  std::string name = "http";  // the server's name in logs and refusal reports
  Duration headerTimeout = kHeaderTimeout;
  Duration bodyTimeout = std::chrono::seconds(10);
  Duration ioTimeout = std::chrono::seconds(10);  // whole seconds; at least 1 s
  size_t maxBody = 64 * 1024;
  int maxConnections = 4096;
  int maxPerAddress = 64;
  int threads = 1;  // event-loop threads, which also run the handlers
  // Called for each refused connection with the reason ("connections" or
  // "address"), on a server thread. May be empty.
  std::function<void(std::string_view reason)> onRefused;
};

class Server {
 public:
  // Binds addr, "host:port" (an empty host listens on every address; an IPv6
  // host is written in brackets, [::1]:9100), and starts serving router.
  // Fails with "listen <addr>: <reason>" when the address does not parse or
  // cannot be bound, and with "start <addr>: <reason>" when the server
  // threads cannot be started.
  static Result<std::unique_ptr<Server>> Start(std::string_view addr, Router router,
                                               ServerOptions opts = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound port.
  int Port() const;
  // Open connections now.
  int OpenConnections() const;

  // Closes the listener and every open connection and waits for the server's
  // threads. Idempotent.
  void Stop();

  struct impl;
  struct conn;
  struct exchange;

 private:
  explicit Server(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace velmora::http
