// gzip content coding for replies.
//
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/router.h"

namespace velmora::http {

// Whether the request's Accept-Encoding offers gzip with a weight above 0.
bool AcceptsGzip(const ServerRequest& req);

// The gzip stream of data; fails only when zlib does ("gzip: <reason>").
Result<std::string> Gzip(std::string_view data);

// Compresses r's body and sets Content-Encoding when req accepts gzip; leaves
// r as it is otherwise or when compression fails. Adds "Vary: Accept-Encoding".
void GzipIfAccepted(const ServerRequest& req, ServerResponse& r);

}  // namespace velmora::http
