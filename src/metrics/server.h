// The metrics listener: the daemon's HTTP server answering every method on
// every path with the metrics exposition.
//
// The server's limits (head deadline, connection caps, refusals) are those of
// http::Server; Start names the server "metrics" in logs and refusal counts
// unless opts names it otherwise. Refused connections are counted in
// m.HttpRefused.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace velmora::metrics {

// The time allowed to read a request's head.
inline constexpr Duration kHeaderTimeout = http::kHeaderTimeout;

// The options of the metrics listener: named "metrics", refusals counted in
// m.HttpRefused, the other limits at http::ServerOptions' defaults.
http::ServerOptions ServerOptions(Metrics& m);

// Listens on addr ("host:port", see http::Server::Start) and serves m's
// exposition on every path until the server is stopped or destroyed. m must
// outlive the server. Fails with "listen <addr>: <reason>" when the address
// does not parse or cannot be bound.
Result<std::unique_ptr<http::Server>> StartServer(std::string_view addr, const Metrics& m,
                                                  http::ServerOptions opts);

}  // namespace velmora::metrics
