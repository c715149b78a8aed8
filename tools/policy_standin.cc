#include "policy_standin.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/log.h"
#include "flags.h"

namespace velmora::tools {
namespace {

constexpr const char* kJson = "application/json";

void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// The text member key of obj, or "" when it is missing or not a text.
std::string text(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

PolicyStandin::PolicyStandin(StandinOptions opts, std::FILE* out)
    : opts_(std::move(opts)),
      out_(out),
      server_(std::make_unique<httplib::Server>()),
      rng_(opts_.seed) {
  server_->set_read_timeout(5, 0);
  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second process
  // listen on a port already in use and take part of the requests; a busy port
  // must fail the bind instead.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->Post("/v0/commands", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handleCommand(req, res);
  });
  server_->Get("/v0/groups", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req, res)) handleGroups(req, res);
  });
}

PolicyStandin::~PolicyStandin() {
  Stop();
  if (file_ != nullptr) std::fclose(file_);
}

Result<int> PolicyStandin::Bind() {
  auto hp = ParseEndpoint(opts_.listen);
  if (!hp) return Fail(Error::Wrap("listen", hp.error()));
  if (!opts_.commandsFile.empty() && file_ == nullptr) {
    file_ = std::fopen(opts_.commandsFile.c_str(), "a");
    if (file_ == nullptr) return Failf("open {}: {}", opts_.commandsFile, ErrnoText(errno));
  }
  int port = hp->port;
  if (port == 0) {
    port = server_->bind_to_any_port(hp->host);
    if (port < 0) return Failf("listen {}: cannot bind", opts_.listen);
  } else if (!server_->bind_to_port(hp->host, port)) {
    return Failf("listen {}: cannot bind", opts_.listen);
  }
  return port;
}

Status PolicyStandin::Serve() {
  if (stopped_.load()) return {};
  if (!server_->listen_after_bind()) return Failf("serve: server failed");
  return {};
}

void PolicyStandin::Stop() {
  stopped_.store(true);
  server_->stop();
}

bool PolicyStandin::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (opts_.token.empty() || req.get_header_value("Authorization") == "Bearer " + opts_.token) {
    return true;
  }
  log::Warn("request refused: bad token", {{"method", req.method}, {"path", req.path}});
  reply(res, 401, {{"error", "unauthorized"}});
  return false;
}

bool PolicyStandin::injectFailure() {
  uint64_t n = ++posts_;
  if (n <= opts_.failFirst) return true;
  if (opts_.failPercent == 0) return false;
  std::lock_guard lock(mu_);
  return rng_() % 100 < opts_.failPercent;
}

void PolicyStandin::handleCommand(const httplib::Request& req, httplib::Response& res) {
  nlohmann::ordered_json cmd = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) {
    reply(res, 400, {{"error", "body is not a JSON object"}});
    return;
  }
  std::string id = text(cmd, "id");
  if (injectFailure()) {
    log::Warn("command answered 503 (injected failure)", {{"command", id}});
    reply(res, 503, {{"error", "injected failure"}});
    return;
  }
  std::string line =
      cmd.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    if (file_ != nullptr) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    }
  }
  ++accepted_;
  if (text(cmd, "action") == "block-service" && text(cmd, "mode") == "enforce") {
    reply(res, 200, {{"outcome", "blocked"}, {"block_id", ++blockIds_}});
  } else {
    reply(res, 200, {{"outcome", "accepted"}});
  }
}

void PolicyStandin::handleGroups(const httplib::Request&, httplib::Response& res) {
  if (opts_.groupsFile.empty()) {
    reply(res, 503, {{"error", "enrichment disabled"}});
    return;
  }
  std::ifstream in(opts_.groupsFile, std::ios::binary);
  if (!in.is_open()) {
    log::Warn("groups file unreadable", {{"path", opts_.groupsFile}});
    res.status = 500;
    res.set_content("groups file unreadable", "text/plain");
    return;
  }
  std::string body(std::istreambuf_iterator<char>(in), {});
  res.status = 200;
  res.set_content(body, kJson);
}

}  // namespace velmora::tools
