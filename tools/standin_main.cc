// velmora-policy-standin: a local stand-in for the policy service. See usage().
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "flags.h"
#include "policy_standin.h"
#include "base/signal_watcher.h"

namespace {

using namespace velmora;
using namespace velmora::tools;

std::vector<Flag> standinFlags(StandinOptions& o) {
  auto text = [](std::string* dst) {
    return [dst](std::string_view v) -> Status {
      *dst = v;
      return {};
    };
  };
  return {
      {"listen", "host:port", "address to listen on (default 127.0.0.1:8080; port 0 picks one)",
       [&o](std::string_view v) -> Status {
         RETURN_IF_ERROR(ParseEndpoint(v));
         o.listen = v;
         return {};
       }},
      {"token", "text", "bearer token to require (default: none asked for)", text(&o.token)},
      {"commands-file", "path", "also append every accepted command line to this file",
       text(&o.commandsFile)},
      {"groups-file", "path",
       "JSON served by GET /v0/groups, read per request (default: 503, enrichment disabled)",
       text(&o.groupsFile)},
      {"fail-first", "n", "answer the first n commands with 503",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.failFirst, ParseUint(v, 0, UINT64_MAX));
         return {};
       }},
      {"fail-percent", "p", "then answer p% of the commands with 503",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.failPercent, ParseUint(v, 0, 100));
         return {};
       }},
      {"seed", "n", "random seed for -fail-percent (default 1)",
       [&o](std::string_view v) -> Status {
         ASSIGN_OR_RETURN(o.seed, ParseUint(v, 0, UINT64_MAX));
         return {};
       }},
  };
}

std::string usage() {
  StandinOptions o;
  return "usage: velmora-policy-standin [options]\n"
         "Serves POST /v0/commands (prints each accepted command as one JSON line on\n"
         "standard output) and GET /v0/groups for tests and demos; logs on standard error.\n\n"
         "options (-name value, --name value or -name=value):\n" +
         FlagDefaults(standinFlags(o));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  StandinOptions opts;
  auto help = ParseToolFlags(standinFlags(opts), args);
  if (!help) {
    std::fprintf(stderr, "velmora-policy-standin: %s\n(-h for help)\n",
                 help.error().Message().c_str());
    return 2;
  }
  if (*help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  PolicyStandin standin(opts, stdout);
  SignalWatcher signals([&standin](int) { standin.Stop(); });
  auto port = standin.Bind();
  if (!port) {
    log::Error("policy stand-in", {log::Err(port.error())});
    return 1;
  }
  auto host = ParseEndpoint(opts.listen)->host;
  log::Info("policy stand-in listening",
            {{"addr", host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, *port)
                                                          : fmt::format("{}:{}", host, *port)},
             {"token", !opts.token.empty()},
             {"groups", opts.groupsFile.empty() ? "disabled" : opts.groupsFile}});
  if (auto st = standin.Serve(); !st) {
    log::Error("policy stand-in", {log::Err(st.error())});
    return 1;
  }
  log::Info("policy stand-in stopped", {{"accepted", standin.accepted()}});
  return 0;
}
