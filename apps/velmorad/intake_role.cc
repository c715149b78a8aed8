/*
 * Runs a cluster intake node, publishing its flows to a message stream through a publish loop
 * while a background thread makes the connection. The constructor prepares the addressing and then
 * the loop that reads it. Start launches connect, which retries until the stream exists and only
 * then hands the loop its connection. A reload replaces the addressing alone, leaving loop and
 * connection as they are.
 */
#include "intake_role.h"

#include <pthread.h>

#include <chrono>

#include "base/log.h"
#include "base/sleep.h"

namespace velmora::daemon {

namespace {

// The pause between two attempts to reach the message stream.
constexpr auto kConnectRetry = std::chrono::seconds(3);
// Publishes awaiting acknowledgement at once.
constexpr int64_t kMaxPending = 1024;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsIntakeRole(const config::Config& cfg) {
  return cfg.Cluster.Enabled && cfg.Cluster.Role == "intake";
}

// addressing_ is initialised before loop_, which is given it. A partition count below 1 is raised
// to 1, so 0 and -4 both give one partition.
IntakeRole::IntakeRole(const config::Config& cfg, const groups::Keyer& keyer,
                       const assets::Registry& registry)
    : cfg_(cfg.Cluster),
      keyer_(keyer),
      // The registry to start with is not owned: a reference without a count.
      addressing_(
          pipeline::BuildAddressing(keyer.CustomerPrefixes(), cfg.Assets,
                                    std::shared_ptr<const assets::Registry>(
                                        std::shared_ptr<const assets::Registry>(), &registry))),
      loop_(keyer, addressing_,
            {.Stream = cfg.Cluster.Stream,
             .Partitions = uint32_t(std::max<int64_t>(1, cfg.Cluster.Partitions)),
             .Node = cfg.Cluster.Node,
             .Boot = nowNanos(),
             .AttackAxis = cfg.Attack.Enabled(),
             .Spread = cfg.SpreadLongFlows}) {}

IntakeRole::~IntakeRole() {
  // The thread writes conn_ and calls loop_, so it must end before they are destroyed. It is not
  // joinable if Start was never called.
  connector_.request_stop();
  if (connector_.joinable()) connector_.join();
}

void IntakeRole::SetAddressing(std::shared_ptr<const assets::Registry> reg,
                               const std::vector<config::Asset>& assets) {
  addressing_.Set(pipeline::BuildAddressing(keyer_.CustomerPrefixes(), assets, std::move(reg)));
}

void IntakeRole::Start(std::stop_token stop) {
  log::Info("cluster intake: flows are published to the message stream",
            {{"stream", cfg_.Stream},
             {"partitions", cfg_.Partitions},
             {"node", cfg_.Node},
             {"retention", cfg_.Retention}});
  connector_ = std::jthread([this, stop](std::stop_token own) {
    pthread_setname_np(pthread_self(), "velmora-nats");
    std::stop_source either;
    // Either stop request, the thread's own or the daemon's, ends connect through one shared
    // token. A request made earlier fires the callback at once.
    std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    std::stop_callback onDaemon(stop, [&either] { either.request_stop(); });
    connect(either.get_token());
  });
}

void IntakeRole::connect(std::stop_token stop) {
  std::unique_ptr<cluster::StreamConnection> conn;
  bool warned = false;
  while (!stop.stop_requested()) {
    Status st;
    if (!conn) {
      // The error names no URL: it may carry credentials.
      auto c = cluster::StreamConnection::Connect(cfg_.NatsURL, cfg_.Node, kMaxPending);
      if (c) {
        conn = std::move(*c);
      } else {
        st = Fail(c.error());
      }
    }
    // A connection that fails here stays in conn, so the next round retries the stream without
    // connecting again.
    if (conn) st = conn->EnsureStream(cfg_.Stream, cfg_.Retention);
    if (st) {
      // conn_ keeps ownership; the loop gets a plain pointer.
      conn_ = std::move(conn);
      loop_.SetConnection(conn_.get());
      log::Info("cluster intake: connected to the message stream", {{"stream", cfg_.Stream}});
      return;
    }
    if (!warned) {
      log::Warn(
          "cluster intake: message stream unavailable; retrying, flows wait in the "
          "publish buffer",
          {log::Err(st.error()), {"retry", std::chrono::duration_cast<Duration>(kConnectRetry)}});
      warned = true;
    } else {
      log::Debug("cluster intake: message stream still unavailable", {log::Err(st.error())});
    }
    if (!SleepUntil(stop, std::chrono::steady_clock::now() + kConnectRetry)) return;
  }
}

}  // namespace velmora::daemon
