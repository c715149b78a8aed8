// Requests, replies and the router of the daemon's HTTP servers.
//
// A Router maps a method and a path to a Handler. Patterns are exact paths
// ("/v0/mitigations") or paths with one parameter segment written in braces
// ("/v0/mitigations/{id}/approve"); a parameter matches one non-empty segment.
// A request whose path matches a pattern but not its method gets 405 (with an
// Allow header); a path that matches nothing gets 404, unless a catch-all
// handler (Any) takes every method on every path. Routes are added before the
// server starts; Route is then safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::http {

// Name and value pairs, in the order received.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path, without the query
  Fields headers;      // names as sent
  Fields query;        // decoded query arguments
  std::string body;    // at most the server's body limit
  std::string remote;  // client address text, "" when unknown
  // The value of the pattern's parameter segment ("" when it has none); set
  // by the router.
  std::string param;

  // The first header of this name (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first query argument of this name, or nullopt.
  std::optional<std::string_view> Query(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // omitted when empty
  std::string body;
  Fields headers;  // further headers

  // A reply with Content-Type "text/plain; charset=utf-8" and the text
  // followed by a line break.
  static ServerResponse Text(int status, std::string_view text);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

class Router {
 public:
  // Adds a route. Fails when the pattern does not begin with "/", has more
  // than one parameter segment or a malformed one, or when the same method and
  // pattern were added before.
  Status Handle(std::string_view method, std::string_view pattern, Handler h);
  // Takes every method on every path that no route matches.
  void Any(Handler h) { any_ = std::move(h); }

  // Runs the matching handler, or gives the 404 or 405 reply. A handler that
  // throws gives 500.
  ServerResponse Route(ServerRequest& req) const;

 private:
  struct route {
    std::string method;
    std::vector<std::string> segments;  // "{}" marks the parameter
    Handler handler;
  };
  std::vector<route> routes_;
  Handler any_;
};

}  // namespace velmora::http
