// velmoractl: the operator's client of the daemon's admin API.
//
// One run is one request: list the live mitigations, or approve or reject a
// proposed one with an optional note. The pieces are separate so they can be
// tested and fuzzed without a process: ParseArgs reads the command line,
// BuildRequest makes the HTTP request, FormatList turns a list reply into the
// printed lines, and Run ties them to an HTTP client. Pure functions apart
// from Run's one request; thread-safe.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/http_client.h"

namespace velmora::ctl {

inline constexpr std::string_view kDefaultAddr = "http://127.0.0.1:8185";
inline constexpr std::string_view kTokenEnv = "VELMORA_ADMIN_TOKEN";
inline constexpr std::string_view kUsage =
    "usage: velmoractl [-addr URL] [-token T] mitigations list [-state S] | approve <id> "
    "[-note N] | reject <id> [-note N]";

enum class Verb { kList, kApprove, kReject };

// What the command line asks for.
struct Invocation {
  std::string addr{kDefaultAddr};
  std::string token;
  Verb verb = Verb::kList;
  std::string id;  // approve and reject: as typed
  std::string state;
  std::string note;
};

// The run ends before any request: status 0 after -h or -help (err holds the
// option summary and the usage line), 2 for a usage mistake (err holds the usage line or the
// option parser's message and summary). err is printed on standard error.
struct Exit {
  int status = 2;
  std::string err;
};

// Parses args (without the program name); envToken is the value of
// VELMORA_ADMIN_TOKEN ("" when unset), the default of -token.
std::variant<Invocation, Exit> ParseArgs(std::span<const std::string> args,
                                         std::string_view envToken);

// The request for inv: the path appended to the address as it is; the state
// filter and the id are percent-encoded, so neither can change the request's
// path or add query arguments. Headers: Authorization "Bearer <token>" (also
// for an empty token) and Content-Type application/json.
http::Request BuildRequest(const Invocation& inv);

// The lines printed for a list reply: "no mitigations" for an empty, absent
// or null list, else one line per mitigation, in the order received:
// id, state/gate, rung, class, target=<key>, match=<compact JSON, keys sorted>,
// separated by tabs. Errors: "the reply is not the admin API's JSON (it
// begins \"...\"); check -addr" for a body that is not JSON (another server
// at that address), or "unexpected reply: ..." for JSON of another shape (not an object,
// "mitigations" not a list, an entry not an object, "id" not an integer, a text member of another
// type, nesting deeper than 64 levels).
Result<std::string> FormatList(std::string_view body);

// What a run printed and its exit status.
struct Outcome {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The whole run: parse, send one request through client (never repeated),
// judge the reply (only 200 succeeds; otherwise "<status text>: <trimmed
// body>"), print. Failures after parsing give status 1 and "velmoractl:
// <error>" on standard error; a 401 adds a second line, "velmoractl: check
// -token or VELMORA_ADMIN_TOKEN".
Outcome Run(std::span<const std::string> args, std::string_view envToken,
            const http::Client& client, std::stop_token stop = {});

}  // namespace velmora::ctl
