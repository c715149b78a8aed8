// The group enrichment client: fetches the customer group table from the
// policy service (GET <url>/v0/groups with a bearer token) and installs it
// in the keyer.
//
// Fetch makes one request and builds a Table from a 200 answer. A 503 answer
// means the service has enrichment switched off; its errors wrap ErrDisabled.
// Run polls at once and then once per interval until cancelled; a failed poll
// never touches the installed table, so the keyer keeps the last table it got.
//
// Wire format of a 200 answer (only the first JSON value of the body is read;
// other members are ignored; a missing or null member counts as empty):
//   {"epoch": "2024-06-01T12:00:00Z",
//    "groups": [{"group_id": "c1", "prefixes": ["192.0.2.0/24"], "rate_profile": "gold"}]}
// A 503 answer may carry {"error": "<reason>"}.
//
// Thread-safe: Fetch may be called from any number of threads; Run is meant to
// be the only writer of the keyer's table.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "groups/keyer.h"
#include "groups/table.h"

namespace velmora::config {
struct EnactorConfig;
}  // namespace velmora::config

namespace velmora::groups {

// Enrichment is switched off at the policy service. Errors that report it wrap
// this value; test with err.Is(ErrDisabled).
inline constexpr Sentinel ErrDisabled{"groups disabled"};

// The most bytes of a 200 answer that are read; a longer body is refused.
inline constexpr size_t kMaxTableBody = size_t{64} << 20;

class EnrichmentClient {
 public:
  // Called with the error of every failed poll, on Run's thread.
  using OnError = std::function<void(const Error&)>;

  // The HTTP options of NewEnrichmentClient: a 10 s time-out per request and bodies up
  // to kMaxTableBody bytes.
  static http::ClientOptions DefaultOptions();

  // A client of the service at url (the base URL; "/v0/groups" is appended as
  // is) with this bearer token.
  EnrichmentClient(std::string url, std::string token, http::ClientOptions opts = DefaultOptions());

  // One request, and the table built from its answer. Fails with
  //   "GET /v0/groups: <transport error>" (time-out, cancellation: Is(kCanceled)),
  //   "groups disabled: <reason>" or "groups disabled: dravel 503: <body>" for a
  //     503 answer (Is(ErrDisabled); at most 512 bytes of the body),
  //   "decode /v0/groups response: <why>" for a 200 answer that is not the
  //     expected JSON (or is longer than the body limit),
  //   "build group table: <BuildTable's error>" for a bad row,
  //   "dravel /v0/groups <status>: <body>" for any other status (at most 512
  //     bytes of the body).
  Result<std::shared_ptr<const Table>> Fetch(std::stop_token stop) const;

  // Polls with Fetch at once and then once per interval (the configuration's
  // default when interval is not positive) until stop is requested. A tick that falls
  // due during a poll is kept (at most one), so a slow poll is followed by one
  // immediate poll. Each success installs its table with keyer.SetTable; each
  // failure calls onError (when set) and keeps the installed table. Logs
  // "groups enrichment poll failed" (WARN) for failures other than a disabled
  // service, and only the transitions into and out of the disabled state at
  // INFO ("groups enrichment disabled at dravel", "groups enrichment now
  // enabled at dravel"); repeated disabled answers are debug records.
  void Run(std::stop_token stop, Duration interval, Keyer& keyer, OnError onError) const;

  // Replaces the base URL and the token for the requests that start from now
  // on (a reload). Safe while Run polls.
  void SetEndpoint(std::string url, std::string token);

 private:
  mutable std::mutex endpointMu_;
  std::string url_;    // guarded by endpointMu_
  std::string token_;  // guarded by endpointMu_
  http::Client client_;
};

// A client for the policy service of the `enactor` settings (URL, Token), with
// the 10 s time-out.
std::unique_ptr<EnrichmentClient> NewEnrichmentClient(const config::EnactorConfig& enactor);

}  // namespace velmora::groups
