/*
 * Puts a Bridge behind HTTP: a PUT replaces or confirms the set, a GET returns the held one, and
 * two further routes report health and metrics. Only the announcement routes ask for the bearer
 * token; /healthz and the optional /metrics answer without it. The handlers share one api object
 * that holds references, so the bridge, configuration and metrics must outlive the router. Errors
 * go out as a JSON object with an error member.
 */
#include "api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/json_writer.h"
#include "base/log.h"

namespace velmora::bgp {

namespace {

// The trailing space is part of the prefix, so what remains after removing it is the bare token.
// The match is case-sensitive.
constexpr std::string_view kBearer = "Bearer ";
// Room per entry of a set: a long entry is about 200 bytes.
constexpr size_t kBodyPerRoute = 512;
constexpr size_t kMinBody = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

http::ServerResponse jsonReply(int status, std::string body) {
  http::ServerResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

http::ServerResponse errorReply(int status, std::string_view text) {
  JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return jsonReply(status, std::move(w).Finish().value());
}

// The order decides: a malformed body gives 400, another error with a refusal reason gives 422,
// and whatever is left gives 503.
int statusFor(const Error& e) {
  if (e.Is(kMalformed)) return 400;
  if (!RefusalReason(e).empty()) return 422;
  return 503;
}

// The pointer leads into ps and is valid only as long as that vector is unchanged; null means no
// such name.
const ProtocolState* find(const std::vector<ProtocolState>& ps, std::string_view name) {
  for (const ProtocolState& p : ps) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Answers 503 only when the protocol query fails. With the query answered the status is 200 even
// if no session is established, so a caller has to read the counts.
http::ServerResponse health(const Bridge& bridge, const BridgeConfig& cfg) {
  auto ps = bridge.Control().Protocols(std::chrono::seconds(3));
  JsonWriter w;
  w.BeginObject();
  if (!ps) {
    w.Key("bird").String("down").Key("error").String(ps.error().Message()).EndObject();
    return jsonReply(503, std::move(w).Finish().value());
  }
  size_t up = 0;
  for (const Neighbor& n : cfg.Neighbors) {
    if (const ProtocolState* p = find(*ps, PeerProtocolName(n)); p && p->Established()) ++up;
  }
  w.Key("bird").String("up");
  w.Key("established").Uint(up);
  w.Key("configured").Uint(cfg.Neighbors.size());
  w.Key("routes").Uint(bridge.RoutesHeld());
  w.Key("sessions").BeginArray();
  for (const Neighbor& n : cfg.Neighbors) {
    // May be null when a configured neighbour has no protocol in the answer. It is still listed,
    // with the state "missing", so sessions has one element per configured neighbour.
    const ProtocolState* p = find(*ps, PeerProtocolName(n));
    w.BeginObject();
    w.Key("name").String(n.Name);
    w.Key("neighbor").String(n.Address.ToString());
    w.Key("port").Uint(n.Port);
    w.Key("as").Uint(n.AS);
    w.Key("state").String(p ? p->State : "missing");
    w.Key("info").String(p ? p->Info : "");
    if (p && !p->Detail.empty()) w.Key("detail").String(p->Detail);
    w.Key("established").Bool(p && p->Established());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return jsonReply(200, std::move(w).Finish().value());
}

struct api {
  Bridge& bridge;
  const BridgeConfig& cfg;
  BridgeMetrics& metrics;

  bool authorized(const http::ServerRequest& req) const {
    // A request without the header gives an empty text, which fails the prefix test below.
    std::string_view presented = req.Header("Authorization").value_or("");
    if (!presented.starts_with(kBearer)) return false;
    presented.remove_prefix(kBearer.size());
    return TokenMatches(presented, cfg.Token);
  }

  http::ServerResponse put(const http::ServerRequest& req) const {
    auto res = bridge.Apply(req.body);
    if (!res) return errorReply(statusFor(res.error()), res.error().Message());
    JsonWriter w;
    w.BeginObject();
    w.Key("outcome").String(res->Changed ? "accepted" : "unchanged");
    w.Key("announcements").Uint(res->Announcements);
    w.Key("routes").Uint(res->Routes);
    w.Key("added").Uint(res->Added);
    w.Key("withdrawn").Uint(res->Withdrawn);
    w.EndObject();
    return jsonReply(200, std::move(w).Finish().value());
  }
};

}  // namespace

bool TokenMatches(std::string_view presented, std::string_view token) {
  // An empty token matches nothing, not even an empty presented one. The test must come first, as
  // the loop takes a remainder by the token's size.
  if (token.empty()) return false;
  // Every byte of presented is compared against the token (repeated), so the
  // time depends on presented's length alone.
  unsigned diff = presented.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < presented.size(); ++i) {
    // The remainder keeps the index inside a shorter token. Presenting "abab" against "ab" finds
    // no differing byte, but diff already started at 1 for the unequal lengths, so the result is
    // still false.
    diff |= static_cast<unsigned char>(presented[i]) ^
            static_cast<unsigned char>(token[i % token.size()]);
  }
  return diff == 0;
}

// A failed query is passed on as an error and not as 0, which keeps "unknown" apart from "none
// up".
Result<size_t> SessionsUp(const Bridge& bridge, const BridgeConfig& cfg) {
  ASSIGN_OR_RETURN(auto ps, bridge.Control().Protocols(std::chrono::seconds(3)));
  size_t up = 0;
  for (const Neighbor& n : cfg.Neighbors) {
    if (const ProtocolState* p = find(ps, PeerProtocolName(n)); p && p->Established()) ++up;
  }
  return up;
}

http::Router NewBridgeRouter(Bridge& bridge, const BridgeConfig& cfg, BridgeMetrics& metrics,
                             bool serveMetrics) {
  // Shared ownership is needed because the handlers run after this function has returned.
  auto a = std::make_shared<const api>(api{bridge, cfg, metrics});
  // Wraps a route so that the token is checked before it runs; a refused request is counted,
  // logged and answered with 401. A new route that needs the token must be passed through this.
  auto guarded = [a](auto route) {
    return [a, route](const http::ServerRequest& req) {
      if (!a->authorized(req)) {
        a->metrics.Unauthorized();
        log::Warn("bgp: unauthorized request",
                  {{"method", req.method}, {"path", req.path}, {"remote", req.remote}});
        http::ServerResponse r = errorReply(401, "unauthorized");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
      }
      return route(*a, req);
    };
  };
  http::Router r;
  // The results are collected and checked together below, so a route added here must push its
  // status too.
  std::vector<Status> added;
  added.push_back(
      r.Handle("PUT", "/v0/announcements",
               guarded([](const api& s, const http::ServerRequest& req) { return s.put(req); })));
  added.push_back(
      r.Handle("GET", "/v0/announcements", guarded([](const api& s, const http::ServerRequest&) {
                 return jsonReply(200, s.bridge.HeldJSON());
               })));
  added.push_back(r.Handle("GET", "/healthz",
                           [a](const http::ServerRequest&) { return health(a->bridge, a->cfg); }));
  if (serveMetrics) {
    added.push_back(r.Handle("GET", "/metrics",
                             metrics.Handler([a] { return SessionsUp(a->bridge, a->cfg); })));
  }
  for (const Status& st : added) {
    if (!st) {
      // Fixed, well-formed patterns: a failure is a programming error.
      std::fprintf(stderr, "bridge routes: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }
  return r;
}

http::ServerOptions BridgeServerOptions(const BridgeConfig& cfg) {
  http::ServerOptions o;
  o.name = "api";
  o.threads = 4;
  o.maxConnections = 64;
  o.maxPerAddress = 32;
  // The body limit grows with the number of routes allowed, within fixed bounds: 1000 routes give
  // 512000 bytes, 100 would give 51200 and are raised to 65536, and 200000 would give 102400000
  // and are cut to 67108864.
  o.maxBody = std::clamp(size_t(cfg.MaxRoutes) * kBodyPerRoute, kMinBody, kMaxBody);
  return o;
}

}  // namespace velmora::bgp
