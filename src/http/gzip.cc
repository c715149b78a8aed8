/*
 * Decides from a request's Accept-Encoding whether a reply may be gzipped and, if so, compresses
 * its body in a single zlib pass. GzipIfAccepted drives the rest: AcceptsGzip walks the
 * comma-separated codings and weighs the ones that fit, then Gzip makes the stream. Compression is
 * optional, so an error from Gzip leaves the plain body in place.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <cctype>
#include <charconv>

namespace velmora::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isGzipOrAny(std::string_view coding) {
  if (coding == "*") return true;
  if (coding.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(coding[i])) != "gzip"[i]) return false;
  }
  return true;
}

// The weight of one Accept-Encoding parameter list (";q=0.5"): 1 when absent,
// 0 when it does not parse.
double weight(std::string_view params) {
  while (!params.empty()) {
    // The search starts at 1 because params begins with its own semicolon: ";a=1;q=0.5" yields
    // "a=1" and leaves ";q=0.5" for the next round.
    const size_t semi = params.find(';', 1);
    std::string_view p = trim(params.substr(1, semi == std::string_view::npos ? semi : semi - 1));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      p.remove_prefix(2);
      double q = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
      // The number must fill the whole parameter, so "0.5x" counts as 0 and refuses the coding.
      return ec == std::errc() && end == p.data() + p.size() ? q : 0;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi);
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(const ServerRequest& req) {
  auto header = req.Header("Accept-Encoding");
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi);
    if (isGzipOrAny(coding) && weight(params) > 0) return true;
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Failf("gzip: {}", zs.msg ? zs.msg : "cannot initialise");
  }
  // deflateBound is the most that one Z_FINISH call can write, so no output loop is needed. It
  // depends on the settings made by deflateInit2 and must come after it.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Copied before deflateEnd, so that the text still tells of the deflate call.
  const std::string msg = zs.msg ? zs.msg : "stream not finished";
  deflateEnd(&zs);
  // Z_OK is a failure here too: it means the stream was not finished.
  if (rc != Z_STREAM_END) return Failf("gzip: {}", msg);
  out.resize(zs.total_out);
  return out;
}

void GzipIfAccepted(const ServerRequest& req, ServerResponse& r) {
  // Added even when the body stays plain, because caches must know that the reply depends on this
  // header.
  r.headers.emplace_back("Vary", "Accept-Encoding");
  if (!AcceptsGzip(req)) return;
  auto z = Gzip(r.body);
  if (!z) return;
  r.body = std::move(*z);
  r.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace velmora::http
