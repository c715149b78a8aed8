// The bridge's Prometheus metrics.
//
//   velmora_bgp_sessions                   BGP sessions configured
//   velmora_bgp_sessions_up                sessions established (read from BIRD at each scrape)
//   velmora_bgp_bird_up                    1 when BIRD answered that read, else 0
//   velmora_bgp_routes{kind,family}        routes announced (kind flowspec or rtbh, family
//                                          ipv4 or ipv6)
//   velmora_bgp_sets_accepted_total        sets accepted (unchanged ones included)
//   velmora_bgp_sets_refused_total{reason} sets refused: malformed, kind, prefix, length, limit
//   velmora_bgp_bird_errors_total          BIRD failures: a configuration refused, a control
//                                          request failed, routes not found after a change
//   velmora_bgp_unauthorized_total         requests without the right token
//
// Counters and gauges take updates from any thread; Exposition runs the
// session reader on the scrape's thread. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "base/error.h"
#include "http/router.h"

namespace velmora::bgp {

class BridgeMetrics {
 public:
  // sessionsConfigured: the number of neighbors.
  explicit BridgeMetrics(size_t sessionsConfigured);
  BridgeMetrics(const BridgeMetrics&) = delete;
  BridgeMetrics& operator=(const BridgeMetrics&) = delete;

  void SetAccepted() { accepted_.Increment(); }
  // reason: malformed, kind, prefix, length or limit.
  void SetRefused(std::string_view reason);
  void BirdError() { birdErrors_.Increment(); }
  void Unauthorized() { unauthorized_.Increment(); }
  void SetRoutes(size_t flow4, size_t flow6, size_t rtbh4, size_t rtbh6);

  double Accepted() const { return accepted_.Value(); }
  double Refused(std::string_view reason);
  double BirdErrors() const { return birdErrors_.Value(); }

  // Reads the sessions established, or fails when BIRD does not answer.
  using SessionReader = std::function<Result<size_t>()>;
  // The exposition in the Prometheus text format, the session gauges read
  // through reader first.
  std::string Exposition(const SessionReader& reader);
  // An HTTP handler answering with Exposition(reader).
  http::Handler Handler(SessionReader reader);

 private:
  prometheus::Registry reg_;
  prometheus::Gauge& sessions_;
  prometheus::Gauge& sessionsUp_;
  prometheus::Gauge& birdUp_;
  prometheus::Family<prometheus::Gauge>& routes_;
  prometheus::Counter& accepted_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Counter& birdErrors_;
  prometheus::Counter& unauthorized_;
};

}  // namespace velmora::bgp
