/*
 * Answers HTTP requests as a pretend policy service: commands are validated, printed through the
 * Standin base and given an outcome, and groups come from a file. Both routes reach their handler
 * only when authorized() agrees. The route callbacks hold this, so the object must stay alive
 * while its server runs.
 */
#include "policy_standin.h"

#include <fstream>
#include <iterator>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace velmora::tools {
namespace {

// The text member key of obj, or "" when it is missing or not a text.
std::string text(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

PolicyStandin::PolicyStandin(PolicyOptions opts, std::FILE* out)
    : Standin(std::move(opts.common), out), groupsFile_(std::move(opts.groupsFile)) {
  server().Post("/v0/commands", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handleCommand(req, res);
  });
  server().Get("/v0/groups", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handleGroups(req, res);
  });
}

void PolicyStandin::handleCommand(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, bad input yields a discarded value, which the next check turns
  // into a 400.
  nlohmann::ordered_json cmd = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) {
    ReplyJSON(res, 400, R"({"error":"body is not a JSON object"})");
    return;
  }
  std::string id = text(cmd, "id");
  // Comes after validation, so a malformed body gets its 400 without calling injectFailure(), and
  // before emit, so a failed command is not printed.
  if (injectFailure()) {
    log::Warn("command answered 503 (injected failure)", {{"command", id}});
    ReplyJSON(res, 503, R"({"error":"injected failure"})");
    return;
  }
  // ordered_json keeps the members in the order received; plain json would sort them by key.
  emit(cmd.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (text(cmd, "action") == "block-service" && text(cmd, "mode") == "enforce") {
    // The atomic increment gives concurrent requests different ids.
    ReplyJSON(res, 200,
              nlohmann::ordered_json{{"outcome", "blocked"}, {"block_id", ++blockIds_}}.dump());
  } else {
    ReplyJSON(res, 200, R"({"outcome":"accepted"})");
  }
}

void PolicyStandin::handleGroups(const httplib::Request&, httplib::Response& res) {
  if (groupsFile_.empty()) {
    ReplyJSON(res, 503, R"({"error":"enrichment disabled"})");
    return;
  }
  std::ifstream in(groupsFile_, std::ios::binary);
  if (!in.is_open()) {
    log::Warn("groups file unreadable", {{"path", groupsFile_}});
    // A configured but unreadable file gets 500, apart from the 503 that means enrichment is off.
    res.status = 500;
    res.set_content("groups file unreadable", "text/plain");
    return;
  }
  std::string body(std::istreambuf_iterator<char>(in), {});
  ReplyJSON(res, 200, body);
}

}  // namespace velmora::tools
