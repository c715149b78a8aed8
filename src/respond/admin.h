// The admin API: the operator's HTTP surface for mitigations that wait for a
// decision.
//
// NewAdmin gives a Router with exactly three routes, each behind bearer-token
// authentication:
//
//   GET  /v0/mitigations[?state=S]      the live mitigations, optionally only
//                                       those in state S
//   POST /v0/mitigations/{id}/approve   approve a proposed mitigation
//   POST /v0/mitigations/{id}/reject    reject a proposed mitigation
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

#include <stop_token>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "respond/approvals.h"

namespace velmora::respond {

// The admin API's routes. stop is passed to every Approvals call, so a
// request in flight ends when the daemon stops.
http::Router NewAdmin(std::string token, Approvals& approvals, std::stop_token stop = {});

// Server options for the admin API: its name in logs, handler threads enough
// for an approval that waits on the orchestrator while another request is
// served, and connection caps far below the metrics listener's (operators are
// few).
http::ServerOptions AdminServerOptions();

// True when presented equals token, in a time that depends only on the
// length of presented. An empty token equals nothing.
bool TokenMatches(std::string_view presented, std::string_view token);

}  // namespace velmora::respond
