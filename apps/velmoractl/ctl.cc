/*
 * Turns a command line into at most one call to the HTTP client, and the reply into printed text
 * and an exit status. Run drives the path: ParseArgs gives either an Exit, which is returned
 * before the client is touched, or an Invocation, which BuildRequest turns into a request. A list
 * reply is then decoded by FormatList, while the reply to an approve or reject is passed on
 * trimmed but not parsed. No state outlives a call: the option callbacks write into an Invocation
 * local to ParseArgs.
 */
#include "ctl.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/json_writer.h"

namespace velmora::ctl {
namespace {

// The error text in FormatList spells this number out, and the test expects that wording, so
// change them together.
constexpr int kMaxDepth = 64;

// Copies v, so dst does not depend on the argument's storage. Any text is accepted, an empty one
// included, hence the default Status.
Status setText(std::string* dst, std::string_view v) {
  *dst = v;
  return {};
}

// Made before parsing and handed to ParseFlags with the options. set is the title: "velmoractl"
// for the global options, the verb for the others.
std::string optionSummary(std::string_view set, std::span<const Flag> flags) {
  return fmt::format("Usage of {}:\n{}", set, FlagDefaults(flags));
}

Exit usage() { return Exit{2, std::string(kUsage) + "\n"}; }

// An option set's outcome as the run's exit; -h and -help add the command line
// to the option summary.
Exit optionsExit(const FlagsOutcome& o) {
  if (o.Status == 0) return Exit{0, o.Err + std::string(kUsage) + "\n"};
  return Exit{o.Status, o.Err};
}

// How a reply that is not JSON begins, for the message that says so.
std::string replyStart(std::string_view body) {
  // Counted in bytes. A body of exactly 40 is quoted whole; one of 41 shows its first 40, with the
  // dots after the closing quote.
  constexpr size_t kShown = 40;
  if (body.empty()) return "it is empty";
  if (body.size() <= kShown) return "it begins " + Quote(body);
  return "it begins " + Quote(body.substr(0, kShown)) + "...";
}

// Leading and trailing white space removed.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Empty or all white space. Without this return, substr would get npos as its start and throw.
  if (b == std::string_view::npos) return {};
  // For " ab\n", b is 1 and the last kept position 2, so the length is 2 - 1 + 1 = 2. The result
  // points into s and must not outlive it.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string escape(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values other than EOF, which a plain
  // char above 0x7F may be.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte: a space becomes %20, a slash %2F, and a two-byte UTF-8 character two
      // escapes.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A member printed plainly: a text as it is, a number in its JSON form.
Result<std::string> plain(const nlohmann::json& m, const char* key, size_t index) {
  auto it = m.find(key);
  // Absent and null members both print as an empty column; a member of any other type but text,
  // numbers included, is refused below.
  if (it == m.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Failf("unexpected reply: mitigation {}: {} is not a text", index, Quote(key));
  }
  return it->get<std::string>();
}

}  // namespace

std::variant<Invocation, Exit> ParseArgs(std::span<const std::string> args,
                                         std::string_view envToken) {
  Invocation inv;
  // Set before the options are parsed, so that -token replaces it, even with an empty value.
  inv.token = envToken;
  const Flag global[] = {
      {"addr", "URL", "velmorad admin address (default \"http://127.0.0.1:8185\")",
       [&inv](std::string_view v) { return setText(&inv.addr, v); }},
      {"token", "T", "admin token (or $VELMORA_ADMIN_TOKEN)",
       [&inv](std::string_view v) { return setText(&inv.token, v); }},
  };
  FlagsOutcome g = ParseFlags(global, args, optionSummary("velmoractl", global));
  if (g.Exit) return optionsExit(g);
  // A reference into g, and tail below is a span over the same words, so g must live until the
  // second ParseFlags returns.
  const std::vector<std::string>& rest = g.Args;
  if (rest.size() < 2 || rest[0] != "mitigations") return usage();

  const std::string& verb = rest[1];
  size_t optionsFrom = 2;
  if (verb == "list") {
    inv.verb = Verb::kList;
  } else if (verb == "approve" || verb == "reject") {
    inv.verb = verb == "approve" ? Verb::kApprove : Verb::kReject;
    if (rest.size() < 3) return usage();
    // Taken as typed before the verb's options are parsed: in "approve -note ok 12" the id is
    // "-note".
    inv.id = rest[2];
    optionsFrom = 3;
  } else {
    return usage();
  }
  // One set serves all three verbs, so list accepts -note and approve accepts -state; BuildRequest
  // leaves the unused one out.
  const Flag local[] = {
      {"state", "S", "filter by state (list)",
       [&inv](std::string_view v) { return setText(&inv.state, v); }},
      {"note", "N", "note to record (approve/reject)",
       [&inv](std::string_view v) { return setText(&inv.note, v); }},
  };
  // The size checks above ensure optionsFrom is at most rest.size(), so the span may be empty but
  // not out of range.
  std::span<const std::string> tail(rest.begin() + static_cast<std::ptrdiff_t>(optionsFrom),
                                    rest.end());
  FlagsOutcome l = ParseFlags(local, tail, optionSummary(verb, local));
  if (l.Exit) return optionsExit(l);
  // Words after the expected ones are ignored.
  return inv;
}

http::Request BuildRequest(const Invocation& inv) {
  http::Request req;
  req.headers = {http::BearerAuth(inv.token), {"Content-Type", "application/json"}};
  if (inv.verb == Verb::kList) {
    req.method = "GET";
    req.url = inv.addr + "/v0/mitigations";
    if (!inv.state.empty()) req.url += "?state=" + escape(inv.state);
    return req;
  }
  req.method = "POST";
  req.url = inv.addr + "/v0/mitigations/" + escape(inv.id) +
            (inv.verb == Verb::kApprove ? "/approve" : "/reject");
  JsonWriter w;
  w.BeginObject().Key("note").String(inv.note).EndObject();
  req.body = std::move(w).Finish().value();  // only texts: cannot fail
  return req;
}

Result<std::string> FormatList(std::string_view body) {
  nlohmann::json doc;
  try {
    // Nesting is bounded so that neither decoding nor re-encoding can run
    // out of stack on a hostile or broken reply.
    doc =
        nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          // A type of its own lets the first handler tell excess depth from bad JSON. That handler
          // must stay ahead of the std::exception one, which would catch this too.
          if (depth > kMaxDepth) throw std::length_error("nesting deeper than 64 levels");
          return true;
        });
  } catch (const std::length_error& e) {
    return Failf("unexpected reply: {}", e.what());
  } catch (const std::exception&) {
    // Another server on that address, or a proxy's error page: the
    // parser's position in it helps nobody.
    return Failf("the reply is not the admin API's JSON ({}); check -addr", replyStart(body));
  }
  if (!doc.is_object()) return Failf("unexpected reply: not a JSON object");
  auto list = doc.find("mitigations");
  if (list == doc.end() || list->is_null() || (list->is_array() && list->empty())) {
    return std::string("no mitigations\n");
  }
  if (!list->is_array()) return Failf("unexpected reply: \"mitigations\" is not a list");
  std::string out;
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& m = (*list)[i];
    if (!m.is_object()) return Failf("unexpected reply: mitigation {} is not an object", i);
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_integer()) {
      return Failf("unexpected reply: mitigation {}: \"id\" is not an integer", i);
    }
    // The macro returns the error from FormatList, so one bad entry drops the lines already built;
    // no partial list is printed.
    ASSIGN_OR_RETURN(std::string state, plain(m, "state", i));
    ASSIGN_OR_RETURN(std::string gate, plain(m, "gate", i));
    ASSIGN_OR_RETURN(std::string rung, plain(m, "rung", i));
    ASSIGN_OR_RETURN(std::string cls, plain(m, "class", i));
    ASSIGN_OR_RETURN(std::string target, plain(m, "target_key", i));
    // Not checked for type: whatever JSON it holds is dumped. The replace handler keeps dump from
    // throwing on invalid UTF-8, since this call is outside the try block.
    auto match = m.find("match");
    // nlohmann::json keeps object members sorted by key, so the compact dump
    // is the canonical form.
    const std::string matchText =
        match == m.end() ? "null"
                         : match->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += fmt::format("{}\t{}/{}\t{}\t{}\ttarget={}\tmatch={}\n", id->dump(), state, gate, rung,
                       cls, target, matchText);
  }
  return out;
}

Outcome Run(std::span<const std::string> args, std::string_view envToken,
            const http::Client& client, std::stop_token stop) {
  auto parsed = ParseArgs(args, envToken);
  if (auto* exit = std::get_if<Exit>(&parsed)) return Outcome{exit->status, "", exit->err};
  const Invocation& inv = std::get<Invocation>(parsed);
  auto fatal = [](const Error& err) {
    return Outcome{1, "", "velmoractl: " + err.Message() + "\n"};
  };

  auto resp = client.Do(BuildRequest(inv), stop);
  if (!resp) return fatal(resp.error());
  // Tested before the status, so an oversized error page is reported by its size and a cut list
  // never reaches the parser.
  if (resp->truncated) {
    return fatal(Errorf("reply larger than {} bytes", client.options().max_body));
  }
  if (resp->status != 200) {
    Outcome o = fatal(Errorf("{}: {}", http::StatusText(*resp), trim(resp->body)));
    if (resp->status == 401) {
      o.err += "velmoractl: check -token or VELMORA_ADMIN_TOKEN";
      o.err += inv.token.empty() ? " (no token was given)\n" : "\n";
    }
    return o;
  }
  if (inv.verb == Verb::kList) {
    auto lines = FormatList(resp->body);
    if (!lines) return fatal(lines.error());
    return Outcome{0, std::move(*lines), ""};
  }
  // Trimming first and then adding one line break ends the output with exactly one, whether or not
  // the body had its own.
  return Outcome{0, std::string(trim(resp->body)) + "\n", ""};
}

}  // namespace velmora::ctl
