/*
 * Each POST passes the token check, the JSON check, failure injection and output in that order, so
 * a refused or malformed request never reaches injectFailure().
 */
#include "webhook_standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace velmora::tools {

WebhookStandin::WebhookStandin(WebhookOptions opts, std::FILE* out)
    : Standin(std::move(opts.common), out) {
  server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handlePost(req, res);
  });
}

void WebhookStandin::handlePost(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, a parse error yields a discarded value, which is no object either, so
  // `nope` and `[1]` both get the 400 below.
  nlohmann::ordered_json event = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (!event.is_object()) {
    ReplyJSON(res, 400, R"({"error":"body is not a JSON object"})");
    return;
  }
  if (injectFailure()) {
    log::Warn("event answered 503 (injected failure)", {{"path", req.path}});
    ReplyJSON(res, 503, R"({"error":"injected failure"})");
    return;
  }
  emit(event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  ReplyJSON(res, 200, R"({"outcome":"accepted"})");
}

}  // namespace velmora::tools
