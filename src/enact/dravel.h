// Dravel: the HTTP client of the policy service, the daemon's Enactor.
//
// Enact encodes a command once and posts it to <url>/v0/commands with a bearer
// token, making up to three attempts: the second after `backoff` (1 s), the
// third after twice that (2 s). Every failure (transport error or time-out,
// server error, refusal, undecodable answer) leads to the next attempt; after
// the third, the error is "enact command <id>: <last error>". A stop token
// triggered during a wait ends Enact at once with kCanceled itself; triggered
// during a request, it aborts the transfer.
//
// One exchange (post): a transport failure is given unchanged; status 500 or
// higher gives "dravel <status>"; below 300 the body is decoded as a Reply
// ("decode response: <decoder message>" on failure); 300 to 499 gives
// "dravel refused (<status>): <first 512 bytes of the body>".
//
// Thread-safe: the URL and token may be replaced at any time (SetEndpoint, a
// reload); each exchange uses the pair it read at its start. The HTTP client
// reuses connections and may be shared. The token is never logged.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/duration.h"
#include "base/http_client.h"
#include "enact/enactor.h"

namespace velmora::enact {

struct DravelOptions {
  // The wait before the second attempt; the third waits twice as long.
  Duration backoff = std::chrono::seconds(1);
  // Total time-out of one request.
  Duration timeout = std::chrono::seconds(10);
  // The most response body bytes read.
  size_t max_body = 64 << 10;
};

class Dravel final : public Enactor {
 public:
  Dravel(std::string url, std::string token, DravelOptions opts = {});

  Result<Reply> Enact(std::stop_token stop, const Command& cmd) override;

  // Replaces the base URL and the token for the exchanges that start from
  // now on.
  void SetEndpoint(std::string url, std::string token);

 private:
  // One HTTP exchange with an encoded command.
  Result<Reply> post(std::stop_token stop, const std::string& body) const;

  mutable std::mutex endpointMu_;
  std::string url_;    // guarded by endpointMu_
  std::string token_;  // guarded by endpointMu_
  const Duration backoff_;
  http::Client client_;
};

// A Dravel for the `enactor` settings (url, token) with the 10 s time-out and
// the 1 s back-off.
std::unique_ptr<Dravel> NewDravel(std::string url, std::string token);

}  // namespace velmora::enact
