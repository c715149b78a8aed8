// velmorad: flow-based attack detection daemon.
#include <string>
#include <vector>

#include "daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velmora::daemon::Main(args);
}
