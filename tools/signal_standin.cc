/*
 * Serves the announcements route on top of Standin, which supplies the HTTP server, token check,
 * failure injection and line output. A PUT passes the token check, then body validation, injected
 * failure and the configured reply status; a set that gets through all of them is stored and
 * printed. GET returns the stored line as it stands.
 */
#include "signal_standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace velmora::tools {

SignalStandin::SignalStandin(SignalOptions opts, std::FILE* out)
    : Standin(std::move(opts.common), out),
      replyStatus_(opts.replyStatus),
      replyBody_(std::move(opts.replyBody)) {
  server().Put("/v0/announcements", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handlePut(req, res);
  });
  server().Get("/v0/announcements", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) ReplyJSON(res, 200, Held());
  });
}

std::string SignalStandin::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void SignalStandin::handlePut(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, bad JSON yields a discarded value that is not an object, so it
  // ends in the 400 below.
  nlohmann::ordered_json set = nlohmann::ordered_json::parse(req.body, nullptr, false);
  auto list = set.is_object() ? set.find("announcements") : set.end();
  if (!set.is_object() || list == set.end() || !list->is_array()) {
    ReplyJSON(res, 400, R"({"error":"body is not an announcement set"})");
    return;
  }
  const size_t count = list->size();
  // Asked after validation, so a malformed body does not use up one of the first failures.
  if (injectFailure()) {
    log::Warn("announcements answered 503 (injected failure)", {{"announcements", count}});
    ReplyJSON(res, 503, R"({"error":"injected failure"})");
    return;
  }
  if (replyStatus_ != 200) {
    log::Warn("announcements answered as asked",
              {{"status", replyStatus_}, {"announcements", count}});
    res.status = replyStatus_;
    // HTTP allows no body with 204 or 304.
    if (replyStatus_ != 204 && replyStatus_ != 304) {
      res.set_content(replyBody_, "text/plain; charset=utf-8");
    }
    return;
  }
  std::string line = set.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  {
    // Held and printed under one lock, so the held set is the last line.
    std::lock_guard lock(mu_);
    held_ = line;
    // emit takes the base class's own lock while this one is held; code in the base must not take
    // them in the reverse order.
    emit(line);
  }
  ReplyJSON(res, 200, R"({"outcome":"accepted"})");
}

}  // namespace velmora::tools
