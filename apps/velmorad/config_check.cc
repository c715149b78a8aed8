/*
 * Loads the configuration file, logs its warnings and tries out the parts that can be built from
 * the settings alone. LoadConfig hands the load's result on and leaves a failure to its caller,
 * while CheckConfig reports everything itself and ends in an exit status. The trial builds run in
 * the same order in two forms: checkBuilds logs each failure and goes on counting, FirstBuildError
 * stops at the first and returns it unlogged. The second form lets a reload turn a file down
 * before any running part is touched.
 */
#include "config_check.h"

#include <cstdint>
#include <vector>

#include "assets/registry.h"
#include "base/log.h"
#include "groups/keyer.h"
#include "ipfix/collector.h"
#include "ipfix/udp_socket.h"

namespace velmora::daemon {

namespace {

void logWarnings(const std::vector<config::Warning>& warnings) {
  for (const config::Warning& w : warnings) {
    // A line of 0 or below means the warning has no place in the file, so it is logged without the
    // attribute.
    if (w.line > 0) {
      log::Warn(w.text, {{"line", w.line}});
    } else {
      log::Warn(w.text);
    }
  }
}

// The sFlow listen address, when one is set (the senders are those of the
// IPFIX collector, checked with it).
Status checkSflow(const config::Config& cfg) {
  // An empty address means no sFlow; the default Status is a success, so callers need no test of
  // their own.
  if (cfg.SflowListenAddr.empty()) return {};
  return ipfix::CheckListenAddress(cfg.SflowListenAddr);
}

// The checks of what start-up builds from the settings; gives the number of
// errors logged.
int64_t checkBuilds(const config::Config& cfg) {
  int64_t errors = 0;
  // A failure does not end the checks: a bad sender address and a bad asset in one file give two
  // ERROR lines and a result of 2.
  if (auto st = ipfix::CheckCollectorSettings(cfg.ListenAddr, SenderEntries(cfg)); !st) {
    log::Error("collector", {log::Err(st.error())});
    ++errors;
  }
  if (auto st = checkSflow(cfg); !st) {
    log::Error("sflow collector", {log::Err(st.error())});
    ++errors;
  }
  if (auto keyer = groups::NewKeyer(cfg.Grouping); !keyer) {
    log::Error("grouping", {log::Err(keyer.error())});
    ++errors;
  }
  if (auto registry = assets::Registry::New(cfg.Assets); !registry) {
    log::Error("assets", {log::Err(registry.error())});
    ++errors;
  }
  return errors;
}

}  // namespace

std::vector<ipfix::SenderEntry> SenderEntries(const config::Config& cfg) {
  std::vector<ipfix::SenderEntry> senders;
  senders.reserve(cfg.Senders.size());
  for (const auto& s : cfg.Senders) {
    senders.push_back({s.IP, s.Name, static_cast<uint32_t>(s.SamplingRate)});
  }
  return senders;
}

std::optional<std::pair<std::string, Error>> FirstBuildError(const config::Config& cfg) {
  if (auto st = ipfix::CheckCollectorSettings(cfg.ListenAddr, SenderEntries(cfg)); !st) {
    return std::pair{std::string("collector"), st.error()};
  }
  if (auto st = checkSflow(cfg); !st) return std::pair{std::string("sflow collector"), st.error()};
  if (auto keyer = groups::NewKeyer(cfg.Grouping); !keyer) {
    return std::pair{std::string("grouping"), keyer.error()};
  }
  if (auto registry = assets::Registry::New(cfg.Assets); !registry) {
    return std::pair{std::string("assets"), registry.error()};
  }
  return std::nullopt;
}

Result<config::Config> LoadConfig(const std::string& path) {
  config::Loaded loaded = config::LoadWithWarnings(path);
  logWarnings(loaded.warnings);
  // The move must be spelt out: returning a member of a local would otherwise copy the whole
  // configuration.
  return std::move(loaded.config);
}

int CheckConfig(const std::string& path) {
  config::Loaded loaded = config::LoadWithWarnings(path);
  logWarnings(loaded.warnings);
  int64_t errors = 0;
  if (!loaded.config) {
    // A failed load may list no separate problems; its own error then joins the list, so that it
    // is logged and counted as 1.
    if (loaded.errors.empty()) loaded.errors.push_back(loaded.config.error());
    for (const Error& e : loaded.errors) log::Error("config", {log::Err(e)});
    errors += static_cast<int64_t>(loaded.errors.size());
  } else {
    // The trial builds need loaded settings, so a file that fails to load shows none of their
    // errors yet.
    errors += checkBuilds(*loaded.config);
  }
  const auto warnings = static_cast<int64_t>(loaded.warnings.size());
  log::Info("configuration checked", {{"path", path}, {"warnings", warnings}, {"errors", errors}});
  // A warning alone gives 1 too, although LoadConfig accepts such a file.
  return errors == 0 && warnings == 0 ? 0 : 1;
}

}  // namespace velmora::daemon
