// SontrelClient: the announcement client of the signalling service, the
// orchestrator's Signal.
//
// PutAnnouncements replaces the service's whole desired set with one request:
// PUT <url>/v0/announcements with the body {"announcements":[...]} ([] when
// the set is empty), Content-Type application/json and the bearer token. The
// request ends after 10 s at the latest, or at once when the stop token is
// triggered (an error that Is(kCanceled)). Only status 200 is success; any
// other status, 204 included, gives "sontrel PUT: <code and reason>: <at most
// the first 512 bytes of the body, trimmed>". A transport failure is given
// unchanged.
//
// Thread-safe: the client keeps nothing between requests but its connections
// and its URL and token, which SetEndpoint (a reload) may replace at any time;
// each request uses the pair it read at its start. The token is never logged
// or put into an error.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "base/duration.h"
#include "base/http_client.h"
#include "respond/orchestrator.h"

namespace velmora::respond {

// The desired set as the request body.
std::string AnnouncementsJSON(std::span<const Announcement> list);

class SontrelClient final : public Signal {
 public:
  SontrelClient(std::string url, std::string token, Duration timeout = std::chrono::seconds(10));

  Status PutAnnouncements(std::stop_token stop, std::span<const Announcement> list) override;

  // Replaces the base URL and the token for the requests that start from now
  // on.
  void SetEndpoint(std::string url, std::string token);

 private:
  std::mutex endpointMu_;
  std::string url_;    // guarded by endpointMu_
  std::string token_;  // guarded by endpointMu_
  http::Client client_;
};

// A client for the `respond.sontrel` settings with the 10 s time-out.
std::unique_ptr<SontrelClient> NewSontrelClient(std::string url, std::string token);

}  // namespace velmora::respond
