#include "base/http_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velmora::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body so far and its limit; the write callback stops the transfer when
// the limit is passed.
struct BodySink {
  std::string* body;
  size_t limit;
  bool truncated = false;
};

size_t writeBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  size_t n = size * nmemb;
  size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  if (n > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line (an interim 100 Continue
// comes before the final one). Other header lines are not kept.
size_t readHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* reason = static_cast<std::string*>(userp);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 503 Service Unavailable\r\n": past the version and the code.
    size_t sp = line.find(' ');
    sp = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    reason->assign(rest.substr(0, 256));
  }
  return n;
}

// The URL for messages, with the password of any user information replaced,
// as in "http://user:xxxxx@host/".
std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  std::string_view authority =
      url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host + colon + 1));
  out += "xxxxx";
  out += url.substr(host + at);
  return out;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Client::Client(ClientOptions opts) : opts_(opts) { globalInit(); }

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void Client::release(std::unique_ptr<Handle> h) const {
  // Drops every option (and with them the pointers into the finished request)
  // but keeps the handle's live connections.
  curl_easy_reset(h->easy);
  std::lock_guard lock(mu_);
  if (idle_.size() < opts_.max_idle) idle_.push_back(std::move(h));
}

Result<Response> Client::Do(const Request& req, std::stop_token stop) const {
  const std::string ctx = fmt::format("{} {}", req.method, Quote(redactUrl(req.url)));
  if (stop.stop_requested()) return Fail(Error::Wrap(ctx, kCanceled));
  // A line break in a header (a token pasted with its newline, say) would
  // smuggle further headers into the request; such a request is refused. The
  // value itself may be a secret and is not shown.
  for (const auto& hd : req.headers) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (std::any_of(hd.name.begin(), hd.name.end(), bad) ||
        std::any_of(hd.value.begin(), hd.value.end(), bad)) {
      return Failf("{}: invalid value for header {}", ctx, Quote(hd.name));
    }
  }
  std::unique_ptr<Handle> h = acquire();
  if (!h) return Failf("{}: cannot create an HTTP handle", ctx);
  CURL* e = h->easy;

  Response resp;
  BodySink sink{&resp.body, opts_.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  bool haveExpect = false;
  for (const auto& hd : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    addHeader(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    static constexpr std::string_view kExpect = "Expect";
    if (std::equal(hd.name.begin(), hd.name.end(), kExpect.begin(), kExpect.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      haveExpect = true;
    }
  }
  // Without this libcurl waits for a 100-continue answer before large bodies.
  if (!haveExpect) addHeader("Expect:");

  long timeoutMs = std::max<long>(
      1, static_cast<long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count()));
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp.reason);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* m = h->multi;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    release(std::move(h));
    return Failf("{}: {}", ctx, curl_multi_strerror(mc));
  }
  bool done = false;
  bool canceled = false;
  CURLcode result = CURLE_OK;
  CURLMcode merr = CURLM_OK;
  {
    // Wakes the poll below when the stop token is triggered.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      merr = curl_multi_perform(m, &running);
      if (merr != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) break;
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      merr = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (merr != CURLM_OK) break;
    }
  }
  if (done) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  // Removing a handle in the middle of a transfer halts it and closes its
  // connection.
  curl_multi_remove_handle(m, e);
  release(std::move(h));

  if (canceled) return Fail(Error::Wrap(ctx, kCanceled));
  if (merr != CURLM_OK) return Failf("{}: {}", ctx, curl_multi_strerror(merr));
  resp.truncated = sink.truncated;
  if (result == CURLE_WRITE_ERROR && sink.truncated) return resp;
  if (result != CURLE_OK) {
    return Failf("{}: {}", ctx, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
  }
  return resp;
}

std::string StatusText(const Response& r) {
  if (r.reason.empty()) return fmt::format("{}", r.status);
  return fmt::format("{} {}", r.status, r.reason);
}

Result<Response> Client::Get(std::string url, std::vector<Header> headers,
                             std::stop_token stop) const {
  return Do(Request{"GET", std::move(url), std::move(headers), {}}, std::move(stop));
}

Result<Response> Client::Post(std::string url, std::vector<Header> headers, std::string body,
                              std::stop_token stop) const {
  return Do(Request{"POST", std::move(url), std::move(headers), std::move(body)}, std::move(stop));
}

}  // namespace velmora::http
