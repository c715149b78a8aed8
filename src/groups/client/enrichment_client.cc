/*
 * Each poll turns one HTTP exchange into either a finished group table or a wrapped error, and
 * only tables reach the keyer. Fetch copies the endpoint under the mutex, sends the request, sorts
 * the answer by status and passes a 200 body through decodeResponse to BuildTable. Decoding checks
 * JSON types only; an empty group id or a malformed prefix is refused by BuildTable. Run repeats
 * this on a ticker and keeps its disabled flag in a local variable.
 */
#include "groups/client/enrichment_client.h"

#include <chrono>
#include <span>
#include <spanstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/config.h"
#include "config/respond.h"
#include "base/sleep.h"
#include "base/ticker.h"

namespace velmora::groups {
namespace {

using json = nlohmann::json;

// The most bytes of an error answer's body that are read into a message.
constexpr size_t kErrorBodyLimit = 512;

// The decoded body before BuildTable has checked it, so a row may still have an empty GroupID.
struct wireResponse {
  std::string epoch;
  std::vector<Row> groups;
};

// A member of obj; nullptr when it is missing or null.
const json* member(const json& obj, const char* name) {
  // The returned pointer leads into obj and is valid only while the parsed document lives.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the member is missing or null, so the caller's empty string stands for
// both. Any other value that is not a string, such as 5 in {"epoch":5}, is an error.
Status readString(const json& obj, const char* name, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return Failf("{} is not a string", Quote(name));
  out = v->get<std::string>();
  return {};
}

// A null row comes back as an empty Row, which BuildTable then refuses for its empty group_id. The
// index serves the error texts, as in "groups"[0]: "group_id" is not a string.
Result<Row> readRow(const json& j, size_t index) {
  Row row;
  if (j.is_null()) return row;
  if (!j.is_object()) return Failf("\"groups\"[{}] is not an object", index);
  auto ctx = [index](const Error& e) { return Wrapf(e, "\"groups\"[{}]", index); };
  if (auto s = readString(j, "group_id", row.GroupID); !s) return Fail(ctx(s.error()));
  if (auto s = readString(j, "rate_profile", row.RateProfile); !s) return Fail(ctx(s.error()));
  if (const json* prefixes = member(j, "prefixes")) {
    if (!prefixes->is_array()) return Fail(ctx(Errorf("\"prefixes\" is not a list")));
    for (const json& p : *prefixes) {
      if (p.is_null()) {
        row.Prefixes.emplace_back();
      } else if (p.is_string()) {
        row.Prefixes.push_back(p.get<std::string>());
      } else {
        return Fail(ctx(Errorf("\"prefixes\" holds a value that is not a string")));
      }
    }
  }
  return row;
}

// Decodes the first JSON value of body as a wireResponse.
Result<wireResponse> decodeResponse(std::string_view body) {
  json j;
  try {
    // Stream extraction stops after one value, whereas json::parse would reject trailing text:
    // {"epoch":"first"} {"epoch":"second"} yields "first". An empty body throws and becomes an
    // error below.
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    in >> j;
  } catch (const json::exception& e) {
    return Failf("{}", e.what());
  }
  if (!j.is_object()) return Failf("the answer is not a JSON object");
  wireResponse out;
  RETURN_IF_ERROR(readString(j, "epoch", out.epoch));
  if (const json* groups = member(j, "groups")) {
    if (!groups->is_array()) return Failf("\"groups\" is not a list");
    out.groups.reserve(groups->size());
    for (size_t i = 0; i < groups->size(); ++i) {
      ASSIGN_OR_RETURN(Row row, readRow((*groups)[i], i));
      out.groups.push_back(std::move(row));
    }
  }
  return out;
}

// The "error" member of a 503 answer's body, or empty text.
std::string disabledReason(std::string_view body) {
  // Fetch passes at most kErrorBodyLimit bytes, so longer JSON is cut, fails to parse and gives
  // empty text; the caller then quotes the raw body instead.
  try {
    json j = json::parse(body.begin(), body.end());
    if (!j.is_object()) return {};
    auto it = j.find("error");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace

http::ClientOptions EnrichmentClient::DefaultOptions() {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.max_body = kMaxTableBody;
  return opts;
}

EnrichmentClient::EnrichmentClient(std::string url, std::string token, http::ClientOptions opts)
    : url_(std::move(url)), token_(std::move(token)), client_(opts) {}

void EnrichmentClient::SetEndpoint(std::string url, std::string token) {
  // Both values change under one lock, so a request cannot pair the new URL with the old token.
  std::lock_guard<std::mutex> lock(endpointMu_);
  url_ = std::move(url);
  token_ = std::move(token);
}

Result<std::shared_ptr<const Table>> EnrichmentClient::Fetch(std::stop_token stop) const {
  std::string url;
  std::vector<http::Header> headers;
  {
    // The lock covers only the copying; held across the request, it would block SetEndpoint for up
    // to the whole time-out.
    std::lock_guard<std::mutex> lock(endpointMu_);
    url = url_ + "/v0/groups";
    headers.push_back(http::BearerAuth(token_));
  }
  auto resp = client_.Get(std::move(url), std::move(headers), std::move(stop));
  if (!resp) return Fail(Error::Wrap("GET /v0/groups", resp.error()));
  const std::string_view body = resp->body;

  if (resp->status == 503) {
    const std::string_view head = body.substr(0, kErrorBodyLimit);
    std::string reason = disabledReason(head);
    if (!reason.empty()) return Fail(Error::WithDetail(ErrDisabled, reason));
    return Fail(Error::WithDetail(ErrDisabled, fmt::format("dravel 503: {}", head)));
  }
  if (resp->status != 200) {
    return Failf("dravel /v0/groups {}: {}", resp->status, body.substr(0, kErrorBodyLimit));
  }
  // Checked before decoding because only the first JSON value is read: a cut body whose first
  // value is complete would otherwise pass.
  if (resp->truncated) {
    return Failf("decode /v0/groups response: body longer than {} bytes",
                 client_.options().max_body);
  }
  auto wire = decodeResponse(body);
  if (!wire) return Fail(Error::Wrap("decode /v0/groups response", wire.error()));
  auto table = BuildTable(std::move(wire->epoch), wire->groups);
  if (!table) return Fail(Error::Wrap("build group table", table.error()));
  return std::move(*table);
}

void EnrichmentClient::Run(std::stop_token stop, Duration interval, Keyer& keyer,
                           OnError onError) const {
  using clock = std::chrono::steady_clock;
  if (interval <= Duration::zero()) interval = config::kDefaultEnrichmentInterval;
  // Only INFO lines that mark a change: set by a "disabled" answer, cleared by
  // anything else.
  bool disabled = false;

  auto poll = [&] {
    auto table = Fetch(stop);
    if (table) {
      // Logged before SetTable, since *table is moved from there and its epoch can no longer be
      // read.
      if (disabled) {
        log::Info("groups enrichment now enabled at dravel", {{"epoch", (*table)->Epoch()}});
        disabled = false;
      }
      keyer.SetTable(std::move(*table));
      return;
    }
    const Error& err = table.error();
    if (onError) onError(err);
    if (!err.Is(ErrDisabled)) {
      // After another failure the next disabled answer is logged at INFO again, and a success is
      // not announced as "now enabled".
      disabled = false;
      log::Warn("groups enrichment poll failed", {log::Err(err)});
    } else if (disabled) {
      log::Debug("groups enrichment still disabled at dravel", {log::Err(err)});
    } else {
      log::Info("groups enrichment disabled at dravel", {log::Err(err)});
      disabled = true;
    }
  };

  Ticker ticker(clock::now(), interval);
  while (!stop.stop_requested()) {
    poll();
    if (stop.stop_requested()) break;
    // When the tick is already due the sleep is skipped and the next poll follows at once. A false
    // result from SleepUntil ends the loop.
    if (clock::now() < ticker.Due() && !SleepUntil(stop, ticker.Due())) break;
    ticker.Consume(clock::now());
  }
}

std::unique_ptr<EnrichmentClient> NewEnrichmentClient(const config::EnactorConfig& enactor) {
  return std::make_unique<EnrichmentClient>(enactor.URL, enactor.Token);
}

}  // namespace velmora::groups
