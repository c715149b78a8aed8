// velmora-signal-standin: a local stand-in for the signalling service. See usage().
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "signal_standin.h"

namespace {

using namespace velmora;
using namespace velmora::tools;

// The setters hold a reference to o, so o must outlive the returned flags and is filled in as they
// are parsed.
std::vector<Flag> signalFlags(SignalOptions& o) {
  std::vector<Flag> flags = StandinFlags(
      o.common,
      "address to listen on (default 127.0.0.1:8090; port 0 "
      "picks one)",
      "announcements-file", "also append every accepted announcement set to this file");
  flags.push_back({"reply-status", "code",
                   "answer every set with this status instead of 200 (e.g. 204, 500); such sets "
                   "are not held",
                   [&o](std::string_view v) -> Status {
                     // A value outside 200 to 599 returns the error from here and leaves
                     // replyStatus as it was; the range also makes the cast to int lossless.
                     ASSIGN_OR_RETURN(uint64_t code, ParseUint(v, 200, 599));
                     o.replyStatus = static_cast<int>(code);
                     return {};
                   }});
  flags.push_back({"reply-body", "text", "body of the -reply-status answers",
                   [&o](std::string_view v) -> Status {
                     o.replyBody = v;
                     return {};
                   }});
  return flags;
}

std::string usage() {
  // A fresh options object, so the help text shows the built-in defaults and not values taken from
  // the command line.
  SignalOptions o;
  return "usage: velmora-signal-standin [options]\n"
         "Serves PUT /v0/announcements (prints each accepted desired set as one JSON line on\n"
         "standard output) and GET /v0/announcements (the set held) for tests and demos;\n"
         "logs on standard error.\n\n"
         "options (-name value, --name value or -name=value):\n" +
         FlagDefaults(signalFlags(o));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  SignalOptions opts;
  // A negative result means carry on. Otherwise it is the exit status: 0 after printing help, 2
  // for a bad command line.
  if (int st = ParseStandinArgs("velmora-signal-standin", signalFlags(opts), args, usage());
      st >= 0) {
    return st;
  }
  SignalStandin standin(opts, stdout);
  // Blocks until the server stops, and its result becomes the exit status.
  return ServeStandin(standin, "signal stand-in", {{"reply_status", opts.replyStatus}});
}
