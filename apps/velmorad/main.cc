// velmorad: flow-based attack detection daemon.
#include <string>
#include <vector>

#include "config_check.h"
#include "daemon.h"
#include "flags.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // -check judges the configuration and starts nothing.
  if (velmora::daemon::FlagsResult fr = velmora::daemon::ParseFlags(args);
      !fr.exit && fr.flags.check) {
    return velmora::daemon::CheckConfig(fr.flags.config);
  }
  return velmora::daemon::Main(args);
}
