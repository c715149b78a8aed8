/*
 * Delivers a command to the policy service over HTTP and turns the answer into a Reply or an
 * error. Enact encodes once and runs the retry loop, while post performs a single exchange and
 * sorts the outcome by status. The mutex covers only the endpoint pair.
 */
#include "enact/dravel.h"

#include <utility>

#include <fmt/format.h>

#include "base/sleep.h"

namespace velmora::enact {
namespace {

// The most bytes of a refusal's body quoted in its error.
constexpr size_t kRefusalBodyMax = 512;

}  // namespace

Dravel::Dravel(std::string url, std::string token, DravelOptions opts)
    : url_(std::move(url)),
      token_(std::move(token)),
      backoff_(opts.backoff),
      client_(http::ClientOptions{.timeout = opts.timeout, .max_body = opts.max_body}) {}

std::unique_ptr<Dravel> NewDravel(std::string url, std::string token) {
  return std::make_unique<Dravel>(std::move(url), std::move(token));
}

Result<Reply> Dravel::Enact(std::stop_token stop, const Command& cmd) {
  ASSIGN_OR_RETURN(const std::string body, EncodeCommand(cmd));
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Waits are zero, one and two times the back-off. A stop that aborted the previous request is
    // also noticed here.
    if (attempt > 0 && !SleepFor(stop, backoff_ * attempt)) return Fail(kCanceled);
    auto res = post(stop, body);
    if (res.has_value()) return res;
    last = std::move(res).error();
  }
  return Fail(Wrapf(last, "enact command {}", cmd.ID));
}

void Dravel::SetEndpoint(std::string url, std::string token) {
  std::lock_guard<std::mutex> lock(endpointMu_);
  url_ = std::move(url);
  token_ = std::move(token);
}

Result<Reply> Dravel::post(std::stop_token stop, const std::string& body) const {
  std::vector<http::Header> headers = {{"Content-Type", "application/json"}};
  std::string url;
  {
    // The lock is released before the request, so a slow service cannot block SetEndpoint.
    std::lock_guard<std::mutex> lock(endpointMu_);
    url = url_ + "/v0/commands";
    headers.push_back(http::BearerAuth(token_));
  }
  ASSIGN_OR_RETURN(http::Response resp,
                   client_.Post(std::move(url), std::move(headers), body, std::move(stop)));
  if (resp.status >= 500) return Failf("dravel {}", resp.status);
  if (resp.status < 300) {
    // Checked before decoding, because a cut body would otherwise be reported as a JSON syntax
    // error.
    if (resp.truncated) {
      return Failf("decode response: body longer than {} bytes", client_.options().max_body);
    }
    auto res = DecodeReply(resp.body);
    if (!res.has_value()) return Fail(Error::Wrap("decode response", res.error()));
    return res;
  }
  std::string_view head(resp.body);
  return Failf("dravel refused ({}): {}", resp.status, head.substr(0, kRefusalBodyMax));
}

}  // namespace velmora::enact
