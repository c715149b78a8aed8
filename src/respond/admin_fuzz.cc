// libFuzzer target: the admin API's request handling. Each input is one
// request written as text — the method on the first line, the target (path
// and query) on the second, header lines up to an empty line, then the body —
// routed through NewAdmin over an in-memory Approvals and console source, so
// that the mitigation routes, the console's data routes and its files are all
// reached. Whatever the input, the
// reply must be one of the documented statuses with its documented shape, and
// nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "respond/admin.h"
#include "respond/console_files.h"
#include "respond/testing/fake_approvals.h"
#include "respond/testing/fake_console.h"

namespace {

using velmora::http::ServerRequest;
using velmora::http::ServerResponse;

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ServerRequest req;
  req.method = std::string(nextLine(in));
  std::string_view target = nextLine(in);
  req.path = std::string(target.substr(0, target.find('?')));
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::string_view pair = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      size_t eq = pair.find('=');
      req.query.emplace_back(std::string(pair.substr(0, eq)),
                             eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    }
  }
  while (!in.empty()) {
    std::string_view line = nextLine(in);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);

  velmora::respond::testing::FakeApprovals fake(velmora::respond::testing::SampleRows());
  velmora::respond::testing::FakeConsole console;
  velmora::http::Router router = velmora::respond::NewAdmin("s3cret", fake, &console);
  ServerResponse res = router.Route(req);

  switch (res.status) {
    case 200:
      if (res.contentType == "application/json") {
        // Every data reply is one JSON object on one line.
        if (!res.body.ends_with('\n') || !nlohmann::json::accept(res.body)) std::abort();
        break;
      }
      {
        // Otherwise one of the console's files, with its policy.
        bool known = false;
        for (const auto& f : velmora::respond::ConsoleFiles()) {
          known = known || (f.body == res.body && f.contentType == res.contentType);
        }
        if (!known || res.headers.empty() || res.headers[0].first != "Content-Security-Policy") {
          std::abort();
        }
      }
      break;
    case 401:
      if (res.body != "unauthorized\n") std::abort();
      break;
    case 400:
      if (res.body != "bad mitigation id\n" && res.body != "bad attack id\n" &&
          res.body != "bad state\n" && res.body != "target required\n") {
        std::abort();
      }
      break;
    case 404:
    case 405:
    case 409:
      if (!res.body.ends_with('\n')) std::abort();
      break;
    default:
      std::abort();  // 500 only comes from a failing store, which this one is not
  }
  return 0;
}
