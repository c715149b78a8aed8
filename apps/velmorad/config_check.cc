#include "config_check.h"

#include <vector>

#include "base/log.h"

namespace velmora::daemon {

namespace {

void logWarnings(const std::vector<config::Warning>& warnings) {
  for (const config::Warning& w : warnings) {
    if (w.line > 0) {
      log::Warn(w.text, {{"line", w.line}});
    } else {
      log::Warn(w.text);
    }
  }
}

}  // namespace

Result<config::Config> LoadConfig(const std::string& path) {
  config::Loaded loaded = config::LoadWithWarnings(path);
  logWarnings(loaded.warnings);
  return std::move(loaded.config);
}

}  // namespace velmora::daemon
