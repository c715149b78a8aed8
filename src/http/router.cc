/*
 * Finds the handler for a request by comparing its path, segment by segment, with the routes in
 * the order they were added. Handle cuts a pattern into segments and stores a parameter as the
 * marker "{}"; Route cuts the path the same way and compares lists of equal length. Literal
 * segments with braces are refused, so the marker cannot be confused with one.
 */
#include "http/router.h"

#include <cctype>
#include <exception>

namespace velmora::http {
namespace {

constexpr std::string_view kParam = "{}";

// The segments of a path that begins with "/".
std::vector<std::string_view> segmentsOf(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "/" gives one empty segment
  // and "/a/" gives "a" and an empty one, so a trailing slash makes a different path.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

ServerResponse ServerResponse::Text(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

Status Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') {
    return Failf("route {} {}: pattern must begin with \"/\"", method, pattern);
  }
  route r{std::string(method), {}, std::move(h)};
  int params = 0;
  for (std::string_view seg : segmentsOf(pattern)) {
    const bool open = seg.find('{') != std::string_view::npos;
    const bool close = seg.find('}') != std::string_view::npos;
    // A brace anywhere makes the segment a parameter or an error, so "x{id}" is refused instead of
    // being taken literally.
    if (open || close) {
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
          seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
        return Failf("route {} {}: malformed parameter segment {}", method, pattern, Quote(seg));
      }
      if (++params > 1) return Failf("route {} {}: more than one parameter", method, pattern);
      // The parameter's name is dropped, so "/a/{id}" and "/a/{op}" count as the same route for
      // one method.
      r.segments.emplace_back(kParam);
    } else {
      r.segments.emplace_back(seg);
    }
  }
  for (const auto& other : routes_) {
    if (other.method == r.method && other.segments == r.segments) {
      return Failf("route {} {}: added twice", method, pattern);
    }
  }
  routes_.push_back(std::move(r));
  return {};
}

ServerResponse Router::Route(ServerRequest& req) const {
  // segmentsOf removes the first character unchecked, so a path without a leading "/" must not
  // reach it; the empty list then matches no route.
  const std::vector<std::string_view> segs = req.path.empty() || req.path.front() != '/'
                                                 ? std::vector<std::string_view>{}
                                                 : segmentsOf(req.path);
  const route* found = nullptr;
  std::string_view param;
  std::string allowed;
  for (const auto& r : routes_) {
    if (segs.empty() || r.segments.size() != segs.size()) continue;
    std::string_view p;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      if (r.segments[i] == kParam) {
        match = !segs[i].empty();
        p = segs[i];
      } else {
        match = r.segments[i] == segs[i];
      }
    }
    if (!match) continue;
    // The first route that fits both path and method wins: if "/a/{id}" was added before "/a/b",
    // it takes "/a/b" as well. Routes that fit the path alone leave their method for the Allow
    // header.
    if (r.method == req.method) {
      found = &r;
      param = p;
      break;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += r.method;
  }

  const Handler* h = found ? &found->handler : nullptr;
  // With a catch-all set, the 404 and 405 replies below are not reached.
  if (!h && any_) h = &any_;
  if (!h) {
    if (allowed.empty()) return ServerResponse::Text(404, "not found");
    ServerResponse r = ServerResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", std::move(allowed));
    return r;
  }
  // Written for the catch-all too, where it is empty, so no earlier value lingers in the request.
  req.param = std::string(param);
  // The server calls Route from a libmicrohttpd callback, and an exception must not travel on into
  // that C library.
  try {
    return (*h)(req);
  } catch (const std::exception& e) {
    return ServerResponse::Text(500, std::string("internal error: ") + e.what());
  } catch (...) {
    return ServerResponse::Text(500, "internal error");
  }
}

}  // namespace velmora::http
