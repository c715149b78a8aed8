#include "config/config.h"

namespace velmora::config {

Result<Config> Load(const std::string& path) { return Failf("{}: not implemented", path); }

Result<Config> LoadFromString(std::string_view, std::string_view path) {
  return Failf("{}: not implemented", path);
}

Result<double> ParseRate(std::string_view text) {
  return Failf("rate {}: not implemented", Quote(text));
}

Result<Duration> durOrDefault(std::string_view text, Duration def, std::string_view name) {
  if (text.empty()) return def;
  auto d = ParseDuration(text);
  if (!d) return Fail(Error::Wrap(name, d.error()));
  if (d->count() <= 0) return Failf("{}: must be positive", name);
  return *d;
}

}  // namespace velmora::config
