/*
 * Sets up the metrics endpoint on the shared HTTP server, tying its refusals and its single
 * catch-all route to one registry.
 */
#include "metrics/server.h"

#include <utility>

namespace velmora::metrics {

http::ServerOptions ServerOptions(Metrics& m) {
  http::ServerOptions opts;
  opts.name = "metrics";
  // The lambda is mutable so that Inc can run on its own copy of the family.
  opts.onRefused = [family = m.HttpRefused](std::string_view reason) mutable {
    family.Inc({"metrics", reason});
  };
  return opts;
}

Result<std::unique_ptr<http::Server>> StartServer(std::string_view addr, const Metrics& m,
                                                  http::ServerOptions opts) {
  http::Router router;
  router.Any(m.Handler());
  return http::Server::Start(addr, std::move(router), std::move(opts));
}

}  // namespace velmora::metrics
