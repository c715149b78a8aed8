// The admin API: the operator's HTTP surface for mitigations that wait for a
// decision.
//
// NewAdmin gives a Router with three routes, each behind bearer-token
// authentication:
//
//   GET  /v0/mitigations[?state=S]      the live mitigations, optionally only
//                                       those in state S
//   POST /v0/mitigations/{id}/approve   approve a proposed mitigation
//   POST /v0/mitigations/{id}/reject    reject a proposed mitigation
//
// Given a ConsoleSource it adds the operator's web console: five more routes
// behind the same authentication,
//
//   GET  /v0/attacks[?state=S]          open and then recent attacks (at most
//                                       200), each with its mitigations; 400
//                                       "bad state" for an unknown state
//   GET  /v0/attacks/{id}               one attack with its evidence, its
//                                       transitions and its mitigations; 400
//                                       "bad attack id", 404 when unknown
//   GET  /v0/exporters                  per sender: last seen, records/s,
//                                       sampling rate, errors by reason
//   GET  /v0/status                     intake rate, losses, ticks skipped,
//                                       open attacks, reload state
//   GET  /v0/traffic?target=K           K's traffic per 10 s over the last
//                                       hour; 400 "target required"
//
// and the console's own files, which hold no data and are served without the
// token: GET / (the page) and GET /ui/{file} (its script and style sheet),
// each with Content-Security-Policy "default-src 'self'; frame-ancestors
// 'none'", X-Content-Type-Options "nosniff" and Referrer-Policy "no-referrer".
//
// Authentication: the Authorization header, with an optional "Bearer " prefix
// removed, must equal the configured token; the comparison takes the same time
// whatever the token's content. An empty configured token refuses every
// request. A refusal is 401 "unauthorized" (with WWW-Authenticate: Bearer).
// Another method on a known path gets 405, any other path 404, both without
// authentication.
//
// Replies: the list as {"mitigations":[...]} (member order fixed, match and
// action embedded as JSON, times in RFC 3339 with the host's zone offset;
// after the stored row's members "does", what approving does in words, and
// last "announces", the entry the signalling service receives while the rung
// is active, or null for a rung that announces nothing); an
// approval or rejection as {"id":N,"ok":true}. Failures are plain text: 400
// "bad mitigation id", 404 for an unknown id (the store's "no row" or "not
// found"), 409 for any other refusal (a mitigation that is not proposed), 500
// when the list cannot be read. An approve or reject body {"note":"..."} is
// optional; a missing or malformed body means no note.
//
// The handlers call into Approvals, which may wait for the orchestrator's
// lock and the database: serve the router with AdminServerOptions (several
// handler threads, few connections). The router is safe to use from any
// number of server threads; approvals must outlive it.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "respond/approvals.h"
#include "respond/console_source.h"

namespace velmora::respond {

// The admin API's bearer token, which a reload may replace while requests are
// served. Thread-safe.
class AdminToken {
 public:
  explicit AdminToken(std::string token) : token_(std::move(token)) {}
  AdminToken(const AdminToken&) = delete;
  AdminToken& operator=(const AdminToken&) = delete;

  // Requests checked from now on need token.
  void Set(std::string token);
  // TokenMatches against the current token.
  bool Matches(std::string_view presented) const;

 private:
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

// The admin API's routes. stop is passed to every Approvals call, so a
// request in flight ends when the daemon stops.
http::Router NewAdmin(std::string token, Approvals& approvals, std::stop_token stop = {});
// The admin API with the console's routes over console (not owned; it must
// outlive the router); a null console gives the three routes alone.
http::Router NewAdmin(std::string token, Approvals& approvals, ConsoleSource* console,
                      std::stop_token stop = {});
// The same with a token the caller may replace (token must not be null).
http::Router NewAdmin(std::shared_ptr<const AdminToken> token, Approvals& approvals,
                      ConsoleSource* console, std::stop_token stop = {});

// Server options for the admin API: its name in logs, handler threads enough
// for an approval that waits on the orchestrator while another request is
// served, and connection caps far below the metrics listener's (operators are
// few).
http::ServerOptions AdminServerOptions();

// True when presented equals token, in a time that depends only on the
// length of presented. An empty token equals nothing.
bool TokenMatches(std::string_view presented, std::string_view token);

}  // namespace velmora::respond
