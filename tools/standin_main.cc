// velmora-policy-standin: a local stand-in for the policy service. See usage().
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "policy_standin.h"

namespace {

using namespace velmora;
using namespace velmora::tools;

// The flags write into o through references, so o must outlive the returned list. The common
// options come first, then the one only this program has.
std::vector<Flag> policyFlags(PolicyOptions& o) {
  std::vector<Flag> flags =
      StandinFlags(o.common, "address to listen on (default 127.0.0.1:8080; port 0 picks one)",
                   "commands-file", "also append every accepted command line to this file");
  flags.push_back({"groups-file", "path",
                   "JSON served by GET /v0/groups, read per request (default: 503, enrichment "
                   "disabled)",
                   [&o](std::string_view v) -> Status {
                     // Only the path is stored. The file isn't opened here, so a missing file
                     // isn't reported as an option mistake.
                     o.groupsFile = v;
                     return {};
                   }});
  return flags;
}

std::string usage() {
  // A throwaway record: FlagDefaults needs the flag list, and the list needs options to refer to.
  // Using the same policyFlags as main keeps the help and the parser in step.
  PolicyOptions o;
  return "usage: velmora-policy-standin [options]\n"
         "Serves POST /v0/commands (prints each accepted command as one JSON line on\n"
         "standard output) and GET /v0/groups for tests and demos; logs on standard error.\n\n"
         "options (-name value, --name value or -name=value):\n" +
         FlagDefaults(policyFlags(o));
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. The views point into argv, which lasts as long as the process.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  PolicyOptions opts;
  if (int st = ParseStandinArgs("velmora-policy-standin", policyFlags(opts), args, usage());
      st >= 0) {
    return st;
  }
  PolicyStandin standin(opts, stdout);
  return ServeStandin(standin, "policy stand-in",
                      {{"groups", opts.groupsFile.empty() ? "disabled" : opts.groupsFile}});
}
