// velmora-bgp: announces the daemon's desired mitigations to routers over BGP
// through its own BIRD 2. See docs/bgp-bridge.md.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/un.h>

#include "api.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/signal_watcher.h"
#include "base/version.h"
#include "bird_conf.h"
#include "bird_process.h"
#include "bridge.h"
#include "bridge_config.h"
#include "bridge_metrics.h"
#include "http/server.h"

namespace {

using namespace velmora;
using namespace velmora::bgp;

// How long BIRD may take to start, and to end after SIGTERM.
constexpr Duration kBirdStart = std::chrono::seconds(30);
constexpr Duration kBirdGrace = std::chrono::seconds(10);

struct Options {
  std::string config = kDefaultConfigPath;
  bool check = false;
  bool version = false;
};

// The setters write through a reference to o, so it must outlive the table. run builds the table
// twice, once for the usage text and once for parsing.
std::vector<Flag> flagTable(Options& o) {
  static const std::string kConfigHelp =
      fmt::format("config file path (default \"{}\")", kDefaultConfigPath);
  return {
      {"config", "path", kConfigHelp,
       [&o](std::string_view v) -> Status {
         o.config = v;
         return {};
       }},
      {"check", "", "check the configuration, print the BIRD configuration it makes, and exit",
       [&o](std::string_view v) -> Status {
         o.check = v == "true";
         return {};
       }},
      {"version", "", "print version and exit",
       [&o](std::string_view v) -> Status {
         o.version = v == "true";
         return {};
       }},
  };
}

// Repeats because write may take only part of the text; it gives up silently on an error or when
// nothing is written.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Brings the bridge up in dependency order: flags, configuration, state directory, BIRD, then the
// HTTP servers, so that requests are accepted only once BIRD is ready. It then blocks until a stop
// is requested and takes things down in reverse. The result is the process's exit status.
int run(const std::vector<std::string>& args) {
  Options opts;
  const std::string usage =
      "Usage of velmora-bgp:\n"
      "Serves PUT /v0/announcements and announces the set over BGP through its own BIRD 2.\n\n" +
      FlagDefaults(flagTable(opts));
  FlagsOutcome parsed = ParseFlags(flagTable(opts), std::span(args).subspan(1), usage);
  if (parsed.Exit) {
    writeAll(STDERR_FILENO, parsed.Err);
    return parsed.Status;
  }
  if (opts.version) {
    writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
    return 0;
  }

  auto loaded = LoadBridgeConfig(opts.config);
  if (!loaded) {
    log::Error("config", {log::Err(loaded.error())});
    return 1;
  }
  const BridgeConfig cfg = std::move(*loaded);
  std::error_code ec;
  // Made absolute so that the paths derived from it do not depend on the working directory.
  const std::filesystem::path dir = std::filesystem::absolute(cfg.StateDir, ec);
  if (ec) {
    log::Error("config", {log::Err(Errorf("state_dir {}: {}", cfg.StateDir, ec.message()))});
    return 1;
  }
  const StatePaths paths(dir.lexically_normal().string());
  // The socket path and its terminating NUL must fit in sun_path. On Linux that is 108 bytes, so
  // 107 characters pass and 108 are refused.
  if (paths.Socket().size() >= sizeof(sockaddr_un::sun_path)) {
    log::Error("config",
               {log::Err(Errorf("state_dir {}: too long for BIRD's control socket", paths.Dir))});
    return 1;
  }
  // Returns before any process is ended or started and before a listener opens, so a check only
  // prints.
  if (opts.check) {
    writeAll(STDOUT_FILENO, BirdConfigText(cfg, paths.RoutesDir()));
    return 0;
  }

  // The first SIGINT or SIGTERM, or BIRD ending by itself, requests the stop.
  std::stop_source stop;
  // The copied stop_source shares its state with the original, so a request made here wakes the
  // wait below.
  SignalWatcher signals([stop](int sig) mutable {
    log::Info("signal received, stopping", {{"signal", SignalName(sig)}});
    stop.request_stop();
  });

  BridgeMetrics metrics(cfg.Neighbors.size());
  Bridge bridge(cfg, paths, metrics);
  // A BIRD left from an earlier run has to go first, since the new one uses the same socket and
  // PID file.
  if (auto st = EndStaleBird(paths.PidFile(), paths.Socket(), kBirdGrace); !st) {
    log::Error("bird", {log::Err(st.error())});
    return 1;
  }
  if (auto st = bridge.Prepare(); !st) {
    log::Error("state", {log::Err(st.error())});
    return 1;
  }

  // Declared before bird, so it outlives the process object whose callback refers to it.
  std::atomic<bool> birdDied = false;
  auto bird = BirdProcess::Start(
      BirdOptions{.Binary = cfg.Bird,
                  .Config = paths.BirdConf(),
                  .Socket = paths.Socket(),
                  .PidFile = paths.PidFile()},
      [&birdDied, &metrics, stop](int status) mutable {
        log::Error("bgp: bird ended; stopping", {{"status", WaitStatusText(status)}});
        metrics.BirdError();
        birdDied = true;
        stop.request_stop();
      });
  if (!bird) {
    log::Error("bird", {log::Err(bird.error())});
    return 1;
  }
  if (auto st = (*bird)->WaitReady(bridge.Control(), kBirdStart); !st) {
    log::Error("bird", {log::Err(st.error())});
    (*bird)->Stop(kBirdGrace);
    return 1;
  }
  // A failure here is logged but does not prevent the start.
  if (auto st = bridge.Verify(); !st) {
    log::Error("bgp: routes after start", {log::Err(st.error())});
  }

  const bool separateMetrics = !cfg.MetricsAddr.empty();
  std::vector<std::unique_ptr<http::Server>> servers;
  // The API's own router serves metrics only if no separate address is configured.
  auto api =
      http::Server::Start(cfg.ListenAddr, NewBridgeRouter(bridge, cfg, metrics, !separateMetrics),
                          BridgeServerOptions(cfg));
  if (!api) {
    log::Error("api server", {log::Err(api.error())});
    (*bird)->Stop(kBirdGrace);
    return 1;
  }
  servers.push_back(std::move(*api));
  if (separateMetrics) {
    http::Router r;
    // The reader holds references to bridge and cfg, both declared before servers and therefore
    // destroyed after it.
    r.Any(metrics.Handler([&bridge, &cfg] { return SessionsUp(bridge, cfg); }));
    http::ServerOptions mo;
    mo.name = "metrics";
    auto srv = http::Server::Start(cfg.MetricsAddr, std::move(r), mo);
    if (!srv) {
      log::Error("metrics server", {log::Err(srv.error())});
      // Drops the API server before BIRD is stopped, the same order as in a normal shutdown.
      servers.clear();
      (*bird)->Stop(kBirdGrace);
      return 1;
    }
    servers.push_back(std::move(*srv));
  }

  log::Info("velmora-bgp started", {{"listen", cfg.ListenAddr},
                                    {"api_port", int64_t(servers.front()->Port())},
                                    {"bgp", fmt::format("{}:{}", cfg.LocalAddr, cfg.BgpPort)},
                                    {"neighbors", uint64_t(cfg.Neighbors.size())},
                                    {"routes", uint64_t(bridge.RoutesHeld())},
                                    {"bird_pid", int64_t((*bird)->Pid())},
                                    {"state_dir", paths.Dir}});

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token token = stop.get_token();
    // The predicate is always false, so only the stop token ends the wait. A stop requested
    // earlier, during startup, makes it return at once.
    cv.wait(lock, token, [] { return false; });
  }

  // The servers stop first, while BIRD is still there for requests in progress.
  for (auto& s : servers) s->Stop();
  (*bird)->Stop(kBirdGrace);
  log::Info("velmora-bgp stopped");
  // A stop by signal exits with 0; BIRD ending by itself gives 1, so a supervisor can tell them
  // apart.
  return birdDied ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
