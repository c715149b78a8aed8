// A small HTTP client over libcurl for the daemon's outgoing requests.
//
// Every request has a total time-out (connection, request, response headers and
// body; 10 s unless set otherwise), reads the response body within a limit and
// ends at once, with an error that Is(kCanceled), when its stop token is
// triggered. Redirects are not followed (a 3xx answer is handed back as it is)
// and only http and https URLs are accepted.
//
// Connections are reused: the client keeps a few idle libcurl handles, each
// with its own connection cache, and a request takes one for its duration.
// Thread-safe: any number of threads may send requests through one Client.
// Header values (such as bearer tokens) are never logged or put into errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent for every method except GET and HEAD, also when empty.
  std::string body;
};

struct Response {
  long status = 0;
  // The reason phrase of the status line as the server sent it ("Service
  // Unavailable"); empty when it sent none (always so over HTTP/2).
  std::string reason;
  // At most ClientOptions::max_body bytes of the body.
  std::string body;
  // The body was longer than the limit; the rest was not read and the
  // connection was dropped.
  bool truncated = false;
};

struct ClientOptions {
  // Total time-out per request.
  Duration timeout = std::chrono::seconds(10);
  // The most response body bytes kept; a longer body is cut there.
  size_t max_body = 1 << 20;
  // Idle connections (libcurl handles) kept for reuse.
  size_t max_idle = 4;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Any received status is a Response (the caller judges it).
  // Transport failures and time-outs give `<METHOD> "<url>": <reason>`; a
  // triggered stop token gives `<METHOD> "<url>": context canceled`, which
  // Is(kCanceled).
  Result<Response> Do(const Request& req, std::stop_token stop) const;

  Result<Response> Get(std::string url, std::vector<Header> headers, std::stop_token stop) const;
  Result<Response> Post(std::string url, std::vector<Header> headers, std::string body,
                        std::stop_token stop) const;

  const ClientOptions& options() const { return opts_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> h) const;

  ClientOptions opts_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// The status as code and reason, "503 Service Unavailable" (the code alone
// when the server gave no reason).
std::string StatusText(const Response& r);

// The header Authorization: Bearer <token>.
inline Header BearerAuth(std::string_view token) {
  return Header{"Authorization", "Bearer " + std::string(token)};
}

}  // namespace velmora::http
