// velmora-gen: sends synthetic IPFIX traffic to a collector. See GenUsage().
#include <cstdio>
#include <stop_token>
#include <string_view>
#include <vector>

#include "generator.h"
#include "base/signal_watcher.h"

// Exit status: 2 for bad options, 1 for a failed run, 0 for help or a completed run.
int main(int argc, char** argv) {
  using namespace velmora::tools;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = ParseGenOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "velmora-gen: %s\n(-h for help)\n", parsed.error().Message().c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(GenUsage().c_str(), stdout);
    return 0;
  }
  std::stop_source stop;
  // The handler only requests a stop. RunGenerator then leaves its loop and returns normally, so
  // an interrupted run still prints its summary.
  velmora::SignalWatcher signals([&stop](int) { stop.request_stop(); });
  auto sum = RunGenerator(parsed->opts, stop.get_token());
  if (!sum) {
    std::fprintf(stderr, "velmora-gen: %s\n", sum.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", FormatSummary(*sum).c_str());
  return 0;
}
