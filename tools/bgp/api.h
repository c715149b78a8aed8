// The bridge's HTTP API.
//
//   PUT /v0/announcements  the daemon's whole desired set (bearer token).
//                          200 {"outcome":"accepted"|"unchanged","announcements":N,
//                          "routes":N,"added":N,"withdrawn":N}; 400 for a
//                          malformed set, 422 for a set the policy refuses
//                          (unknown kind, outside the allowed prefixes, a
//                          blackhole too short, too many routes), 503 when
//                          BIRD failed or the set could not be saved; every
//                          refusal as {"error":"<what and where>"}, with what
//                          was announced before left as it was.
//   GET /v0/announcements  the set held (bearer token).
//   GET /healthz           BIRD's BGP sessions, no token: 200 {"bird":"up",
//                          "established":N,"configured":N,"routes":N,
//                          "sessions":[{"name","neighbor","port","as","state",
//                          "info","established"}]}; 503 {"bird":"down",...}
//                          when BIRD does not answer.
//   GET /metrics           the exposition, no token, when served here.
// A missing or wrong token gives 401 (compared in constant time, never
// logged). Handlers run on the server's threads and may wait on BIRD.
#pragma once

#include <string_view>

#include "bridge.h"
#include "bridge_config.h"
#include "bridge_metrics.h"
#include "http/router.h"
#include "http/server.h"

namespace velmora::bgp {

// True when presented equals token; the time depends on presented's length
// alone. An empty token matches nothing.
bool TokenMatches(std::string_view presented, std::string_view token);

// The sessions established among the configured neighbors, from BIRD.
Result<size_t> SessionsUp(const Bridge& bridge, const BridgeConfig& cfg);

// The routes above; /metrics only when serveMetrics. bridge, cfg and metrics
// must outlive the router.
http::Router NewBridgeRouter(Bridge& bridge, const BridgeConfig& cfg, BridgeMetrics& metrics,
                             bool serveMetrics);

// The listener's limits: the request head within 5 s, a body large enough for
// max_routes entries (at least 64 KiB), a few handler threads.
http::ServerOptions BridgeServerOptions(const BridgeConfig& cfg);

}  // namespace velmora::bgp
