/*
 * Turns a list of announcements into one JSON document and sends it in a PUT with a bearer token,
 * so control runs from AnnouncementsJSON through the HTTP client to a check of the status.
 * Transport errors return before that check; a refused request quotes a cut and trimmed body.
 */
#include "respond/sontrel.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"

namespace velmora::respond {
namespace {

// The most bytes of a failure's body quoted in its error.
constexpr size_t kErrorBodyMax = 512;

// The result is a view into s, so the bytes behind s must outlive it. For "\t busy \r\n", b is 2
// and the last kept byte is at 5, which gives a length of 4.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Empty or blank input ends here, because substr(npos) would throw std::out_of_range.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string AnnouncementsJSON(std::span<const Announcement> list) {
  JsonWriter w;
  w.BeginObject();
  w.Key("announcements").BeginArray();
  for (const Announcement& a : list) WriteAnnouncement(w, a);
  w.EndArray();
  w.EndObject();
  // Texts and integers only: nothing JSON cannot carry.
  return std::move(w).Finish().value();
}

SontrelClient::SontrelClient(std::string url, std::string token, Duration timeout)
    : url_(std::move(url)),
      token_(std::move(token)),
      // Only the head of a failure's body is ever read.
      client_(http::ClientOptions{.timeout = timeout, .max_body = kErrorBodyMax}) {}

std::unique_ptr<SontrelClient> NewSontrelClient(std::string url, std::string token) {
  return std::make_unique<SontrelClient>(std::move(url), std::move(token));
}

Status SontrelClient::PutAnnouncements(std::stop_token stop, std::span<const Announcement> list) {
  http::Request req;
  req.method = "PUT";
  req.url = url_ + "/v0/announcements";
  req.headers = {{"Content-Type", "application/json"}, http::BearerAuth(token_)};
  req.body = AnnouncementsJSON(list);
  ASSIGN_OR_RETURN(const http::Response resp, client_.Do(req, std::move(stop)));
  if (resp.status == 200) return {};
  // The cut comes before the trim, so leading blanks count towards the 512 bytes.
  std::string_view head(resp.body);
  return Failf("sontrel PUT: {}: {}", http::StatusText(resp),
               trimSpace(head.substr(0, kErrorBodyMax)));
}

}  // namespace velmora::respond
