#include "respond/admin.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "respond/console_files.h"
#include "respond/console_json.h"

namespace velmora::respond {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kJson = "application/json";

// The mitigation id of a path segment: a signed 64-bit decimal integer with an
// optional sign, nothing else.
std::optional<int64_t> parseID(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

// The "note" of an approve or reject body; "" for a missing, empty or
// malformed body, or a note that is not a text.
std::string noteOf(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "";
  auto it = doc.find("note");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

http::ServerResponse jsonReply(std::string body) {
  http::ServerResponse r;
  r.status = 200;
  r.contentType = std::string(kJson);
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

Result<std::string> listJSON(const std::vector<ListedMitigation>& listed) {
  JsonWriter w;
  w.BeginObject();
  w.Key("mitigations").BeginArray();
  for (const ListedMitigation& m : listed) WriteMitigation(w, m);
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

// The headers of every console file.
constexpr std::pair<const char*, const char*> kConsoleHeaders[] = {
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

http::ServerResponse fileReply(std::string_view name) {
  const ConsoleFile* f = FindConsoleFile(name);
  if (f == nullptr) return http::ServerResponse::Text(404, "not found");
  http::ServerResponse r;
  r.status = 200;
  r.contentType = std::string(f->contentType);
  r.body = std::string(f->body);
  for (const auto& [k, v] : kConsoleHeaders) r.headers.emplace_back(k, v);
  return r;
}

// The attack states a ?state= filter may name.
bool knownAttackState(std::string_view s) {
  return s.empty() || s == "detected" || s == "ongoing" || s == "dormant" || s == "ended";
}

// A reply from a JSON body, or 500 when it could not be written (a time
// outside the years 0..9999).
http::ServerResponse bodyReply(Result<std::string> body) {
  if (!body) return http::ServerResponse::Text(500, body.error().Message());
  return jsonReply(std::move(*body));
}

// The routes' shared state; the router's handlers hold it.
struct admin {
  std::shared_ptr<const AdminToken> token;
  Approvals& approvals;
  ConsoleSource* console;  // null: no console routes
  std::stop_token stop;

  http::ServerResponse attacks(const http::ServerRequest& req) const {
    const std::string_view state = req.Query("state").value_or("");
    if (!knownAttackState(state)) return http::ServerResponse::Text(400, "bad state");
    auto rows = console->Attacks(stop, state);
    if (!rows) return http::ServerResponse::Text(500, rows.error().Message());
    return bodyReply(AttacksJSON(*rows, std::chrono::system_clock::now()));
  }

  http::ServerResponse attack(const http::ServerRequest& req) const {
    std::optional<int64_t> id = parseID(req.param);
    if (!id) return http::ServerResponse::Text(400, "bad attack id");
    auto d = console->Attack(stop, *id);
    if (!d) {
      return http::ServerResponse::Text(d.error().Is(store::kNoRows) ? 404 : 500,
                                        d.error().Message());
    }
    return bodyReply(AttackJSON(*d, std::chrono::system_clock::now()));
  }

  http::ServerResponse traffic(const http::ServerRequest& req) const {
    const std::optional<std::string_view> target = req.Query("target");
    if (!target || target->empty()) return http::ServerResponse::Text(400, "target required");
    return bodyReply(TrafficJSON(*target, console->Traffic(*target)));
  }

  bool authorized(const http::ServerRequest& req) const {
    std::string_view presented = req.Header("Authorization").value_or("");
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    return token->Matches(presented);
  }

  http::ServerResponse list(const http::ServerRequest& req) const {
    auto rows = approvals.List(stop, req.Query("state").value_or(""));
    if (!rows) return http::ServerResponse::Text(500, rows.error().Message());
    auto body = listJSON(*rows);
    // Only a time outside the years 0..9999 can fail here.
    if (!body) return http::ServerResponse::Text(500, body.error().Message());
    return jsonReply(std::move(*body));
  }

  http::ServerResponse decide(const http::ServerRequest& req, bool approve) const {
    std::optional<int64_t> id = parseID(req.param);
    if (!id) return http::ServerResponse::Text(400, "bad mitigation id");
    const std::string note = noteOf(req.body);
    const Time now = std::chrono::system_clock::now();
    Status st =
        approve ? approvals.Approve(stop, now, *id, note) : approvals.Reject(stop, now, *id, note);
    if (!st) {
      const std::string& text = st.error().Message();
      const bool missing =
          text.find("no row") != std::string::npos || text.find("not found") != std::string::npos;
      return http::ServerResponse::Text(missing ? 404 : 409, text);
    }
    JsonWriter w;
    w.BeginObject().Key("id").Int(*id).Key("ok").Bool(true).EndObject();
    return jsonReply(std::move(w).Finish().value());
  }
};

}  // namespace

bool TokenMatches(std::string_view presented, std::string_view token) {
  if (token.empty()) return false;
  // Every byte of presented is compared against the token (repeated), so the
  // time depends on presented's length alone; a length difference is folded
  // into the result rather than returned early.
  unsigned diff = presented.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^
            static_cast<unsigned char>(token[i % token.size()]);
  }
  return diff == 0;
}

void AdminToken::Set(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

bool AdminToken::Matches(std::string_view presented) const {
  std::lock_guard<std::mutex> lock(mu_);
  return TokenMatches(presented, token_);
}

http::Router NewAdmin(std::string token, Approvals& approvals, std::stop_token stop) {
  return NewAdmin(std::move(token), approvals, nullptr, std::move(stop));
}

http::Router NewAdmin(std::string token, Approvals& approvals, ConsoleSource* console,
                      std::stop_token stop) {
  return NewAdmin(std::make_shared<const AdminToken>(std::move(token)), approvals, console,
                  std::move(stop));
}

http::Router NewAdmin(std::shared_ptr<const AdminToken> token, Approvals& approvals,
                      ConsoleSource* console, std::stop_token stop) {
  auto a =
      std::make_shared<const admin>(admin{std::move(token), approvals, console, std::move(stop)});
  auto guarded = [a](auto route) {
    return [a, route](const http::ServerRequest& req) {
      if (!a->authorized(req)) {
        http::ServerResponse r = http::ServerResponse::Text(401, "unauthorized");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
      }
      return route(*a, req);
    };
  };
  http::Router r;
  Status added[] = {
      r.Handle("GET", "/v0/mitigations",
               guarded([](const admin& s, const http::ServerRequest& req) { return s.list(req); })),
      r.Handle("POST", "/v0/mitigations/{id}/approve",
               guarded([](const admin& s, const http::ServerRequest& req) {
                 return s.decide(req, true);
               })),
      r.Handle("POST", "/v0/mitigations/{id}/reject",
               guarded([](const admin& s, const http::ServerRequest& req) {
                 return s.decide(req, false);
               })),
  };
  std::vector<Status> consoleAdded;
  if (console != nullptr) {
    using Req = const http::ServerRequest&;
    consoleAdded = {
        r.Handle("GET", "/v0/attacks",
                 guarded([](const admin& s, Req req) { return s.attacks(req); })),
        r.Handle("GET", "/v0/attacks/{id}",
                 guarded([](const admin& s, Req req) { return s.attack(req); })),
        r.Handle("GET", "/v0/exporters", guarded([](const admin& s, Req) {
                   return bodyReply(ExportersJSON(s.console->Exporters()));
                 })),
        r.Handle("GET", "/v0/status", guarded([](const admin& s, Req) {
                   return bodyReply(HealthJSON(s.console->Health()));
                 })),
        r.Handle("GET", "/v0/traffic",
                 guarded([](const admin& s, Req req) { return s.traffic(req); })),
        // The console's files carry no data: served without the token.
        r.Handle("GET", "/", [](Req) { return fileReply("index.html"); }),
        r.Handle("GET", "/ui/{file}", [](Req req) { return fileReply(req.param); }),
    };
  }
  for (const Status& st : consoleAdded) {
    if (!st) {
      std::fprintf(stderr, "admin routes: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }
  for (const Status& st : added) {
    if (!st) {
      // Fixed, well-formed patterns: a failure is a programming error.
      std::fprintf(stderr, "admin routes: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }
  return r;
}

http::ServerOptions AdminServerOptions() {
  http::ServerOptions o;
  o.name = "admin";
  o.threads = 4;
  o.maxConnections = 64;
  o.maxPerAddress = 32;
  return o;
}

}  // namespace velmora::respond
