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

// Stored JSON text (a jsonb column), embedded as a value; null when empty.
void rawOrNull(JsonWriter& w, std::string_view json) {
  if (json.empty()) {
    w.Null();
  } else {
    w.Raw(json);
  }
}

Result<std::string> listJSON(const std::vector<ListedMitigation>& listed) {
  JsonWriter w;
  w.BeginObject();
  w.Key("mitigations").BeginArray();
  for (const ListedMitigation& l : listed) {
    const store::MitigationRow& m = l.Row;
    w.BeginObject();
    w.Key("id").Int(m.ID);
    w.Key("attack_id").Int(m.AttackID);
    w.Key("target_key").String(m.TargetKey);
    w.Key("class").String(m.Class);
    w.Key("attack_state").String(m.AttackState);
    w.Key("rung").String(m.Rung);
    w.Key("state").String(m.State);
    w.Key("gate").String(m.Gate);
    rawOrNull(w.Key("match"), m.Match);
    rawOrNull(w.Key("action"), m.Action);
    if (!m.Note.empty()) w.Key("note").String(m.Note);
    w.Key("created_at").Time(m.CreatedAt);
    if (m.EngagedAt) w.Key("engaged_at").Time(*m.EngagedAt);
    // Beyond the stored row: what approving does, and (last) the exact entry
    // the signalling service receives while the rung is active.
    w.Key("does").String(l.Does);
    rawOrNull(w.Key("announces"), l.Announces);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

// The routes' shared state; the router's handlers hold it.
struct admin {
  std::string token;
  Approvals& approvals;
  std::stop_token stop;

  bool authorized(const http::ServerRequest& req) const {
    std::string_view presented = req.Header("Authorization").value_or("");
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    return TokenMatches(presented, token);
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

http::Router NewAdmin(std::string token, Approvals& approvals, std::stop_token stop) {
  auto a = std::make_shared<const admin>(admin{std::move(token), approvals, std::move(stop)});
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
