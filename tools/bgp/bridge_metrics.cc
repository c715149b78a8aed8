/*
 * Keeps the bridge's gauges and counters in a registry of its own and renders them as Prometheus
 * text. Most values are pushed in by the bridge as events happen, while the two about live BGP
 * sessions are pulled through a reader during each exposition. The HTTP handler wraps that
 * exposition and compresses it when the request accepts gzip.
 */
#include "bridge_metrics.h"

#include <algorithm>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "http/gzip.h"

namespace velmora::bgp {

namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Registers a family and returns its single child without labels. The registry owns both, so the
// reference is valid as long as the registry is.
prometheus::Gauge& gauge(prometheus::Registry& reg, const std::string& name,
                         const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(reg).Add({});
}
prometheus::Counter& counter(prometheus::Registry& reg, const std::string& name,
                             const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(reg).Add({});
}

}  // namespace

// The initializers register in reg_, which works because it is declared before the reference
// members and so is constructed first.
BridgeMetrics::BridgeMetrics(size_t sessionsConfigured)
    : sessions_(gauge(reg_, "velmora_bgp_sessions", "BGP sessions configured")),
      sessionsUp_(gauge(reg_, "velmora_bgp_sessions_up", "BGP sessions established")),
      birdUp_(gauge(reg_, "velmora_bgp_bird_up", "1 when BIRD answers on its control socket")),
      routes_(prometheus::BuildGauge()
                  .Name("velmora_bgp_routes")
                  .Help("Routes announced, by kind and address family")
                  .Register(reg_)),
      accepted_(counter(reg_, "velmora_bgp_sets_accepted_total", "Announcement sets accepted")),
      refused_(prometheus::BuildCounter()
                   .Name("velmora_bgp_sets_refused_total")
                   .Help("Announcement sets refused, by reason")
                   .Register(reg_)),
      birdErrors_(
          counter(reg_, "velmora_bgp_bird_errors_total", "BIRD refusals and control failures")),
      unauthorized_(counter(reg_, "velmora_bgp_unauthorized_total",
                            "Requests without the right bearer token")) {
  sessions_.Set(static_cast<double>(sessionsConfigured));
  SetRoutes(0, 0, 0, 0);
  // Creates each reason's counter at 0, so that a scrape shows the series before the first
  // refusal.
  for (std::string_view r : {"malformed", "kind", "prefix", "length", "limit"}) {
    refused_.Add({{"reason", std::string(r)}});
  }
}

void BridgeMetrics::SetRefused(std::string_view reason) {
  refused_.Add({{"reason", std::string(reason)}}).Increment();
}

// Add returns the existing child when the labels match and creates one at 0 otherwise, so this
// method cannot be const.
double BridgeMetrics::Refused(std::string_view reason) {
  return refused_.Add({{"reason", std::string(reason)}}).Value();
}

void BridgeMetrics::SetRoutes(size_t flow4, size_t flow6, size_t rtbh4, size_t rtbh6) {
  routes_.Add({{"kind", "flowspec"}, {"family", "ipv4"}}).Set(double(flow4));
  routes_.Add({{"kind", "flowspec"}, {"family", "ipv6"}}).Set(double(flow6));
  routes_.Add({{"kind", "rtbh"}, {"family", "ipv4"}}).Set(double(rtbh4));
  routes_.Add({{"kind", "rtbh"}, {"family", "ipv6"}}).Set(double(rtbh6));
}

std::string BridgeMetrics::Exposition(const SessionReader& reader) {
  // An empty reader is turned into a failure and handled like a BIRD that does not answer.
  if (auto up = reader ? reader() : Result<size_t>(Fail(Error("no reader"))); up) {
    sessionsUp_.Set(double(*up));
    birdUp_.Set(1);
  } else {
    // Resets the session count too, so the number from an earlier scrape does not linger.
    sessionsUp_.Set(0);
    birdUp_.Set(0);
  }
  std::vector<prometheus::MetricFamily> families = reg_.Collect();
  // Sorting families, then the children in each, gives the same order on every scrape.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : families) {
    std::sort(f.metric.begin(), f.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

http::Handler BridgeMetrics::Handler(SessionReader reader) {
  // Captures this, so the metrics object must outlive every copy of the handler.
  return [this, reader = std::move(reader)](const http::ServerRequest& req) {
    http::ServerResponse res;
    res.contentType = std::string(kContentType);
    res.body = Exposition(reader);
    http::GzipIfAccepted(req, res);
    return res;
  };
}

}  // namespace velmora::bgp
