// The metrics listener: an HTTP server that answers every path with one handler.
//
// Server binds at Listen, so a caller learns about a bad or busy address at
// once and can read the bound port (useful with port 0). Serve runs the
// accept loop on the calling thread (cpp-httplib answers requests on its own
// worker threads) until Shutdown, which may be called from any thread, before
// or during Serve. Reading a request's headers (indeed any read) times out
// after kHeaderTimeout (a test may choose a shorter time).
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::metrics {

// The time allowed to read a request's headers.
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(5);

class Server {
 public:
  // Binds addr, "host:port" (an empty host listens on every address; an IPv6
  // host is written in brackets, [::1]:9100), and routes every method and path
  // to handler. Reads time out after headerTimeout. Fails with
  // "listen <addr>: <reason>" when the address does not parse or cannot be bound.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr,
                                                httplib::Server::Handler handler,
                                                Duration headerTimeout = kHeaderTimeout);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound port.
  int Port() const { return port_; }

  // Serves until Shutdown; OK after Shutdown, an error when accepting fails.
  Status Serve();

  // Ends Serve (or makes a later Serve return at once). Thread-safe.
  void Shutdown();

 private:
  Server() = default;

  std::string addr_;
  int port_ = 0;
  httplib::Server svr_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
};

// Listens on addr and serves handler on every path until stop is requested.
// OK after the stop; the error of Listen or Serve otherwise.
Status ListenAndServe(std::string_view addr, httplib::Server::Handler handler,
                      std::stop_token stop);

}  // namespace velmora::metrics
