// velmora-webhook-standin: a local webhook receiver. See usage().
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "webhook_standin.h"

namespace {

using namespace velmora;
using namespace velmora::tools;

// Adds no options of its own; the events file is the common lines file under another flag name.
// The flags refer to o.common, so o must outlive them.
std::vector<Flag> webhookFlags(WebhookOptions& o) {
  return StandinFlags(o.common, "address to listen on (default 127.0.0.1:8095; port 0 picks one)",
                      "events-file", "also append every accepted event to this file");
}

std::string usage() {
  // Exists only so that the flag list has something to refer to while the help text is built.
  WebhookOptions o;
  return "usage: velmora-webhook-standin [options]\n"
         "Takes POST on any path (prints each accepted event, a JSON object, as one JSON line\n"
         "on standard output) for tests and demos of velmorad's notifications; logs on\n"
         "standard error.\n\n"
         "options (-name value, --name value or -name=value):\n" +
         FlagDefaults(webhookFlags(o));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  WebhookOptions opts;
  // A status of 0 or more ends the program before any socket is opened; -1 goes on with opts
  // filled in.
  if (int st = ParseStandinArgs("velmora-webhook-standin", webhookFlags(opts), args, usage());
      st >= 0) {
    return st;
  }
  WebhookStandin standin(opts, stdout);
  // The empty braces mean that the "listening" line carries no attributes beyond the address.
  return ServeStandin(standin, "webhook stand-in", {});
}
