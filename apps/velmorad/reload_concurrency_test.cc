// The daemon reloading its configuration over and over while flows arrive
// over UDP, ticks run, and the admin API and the metrics are queried. Built
// and run under ThreadSanitizer (label tsan): any unguarded access between the
// reload task and the collector, ingest, tick, admin or scrape threads fails
// the test there. Runs a little over one tick period, so that a tick takes up
// reloaded settings while the rest goes on. Needs a PostgreSQL server (the
// attack axis and the response keep their state there).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/log.h"
#include "config_check.h"
#include "daemon.h"
#include "ipfix/testing/message_builder.h"
#include "ipfix/testing/udp.h"
#include "store/testing/pg_cluster.h"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using ipfix::FlowRecord;
using ipfix::testing::MessageBuilder;
using ipfix::testing::UdpSocket;
using ipfix::testing::V4Template;

uint16_t freeUdpPort() {
  UdpSocket probe(AF_INET, "127.0.0.1");
  return probe.port();
}

// A free TCP port on 127.0.0.1 (bound once, then released).
uint16_t freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  ::close(fd);
  return ntohs(in.sin_port);
}

struct Ports {
  uint16_t flows, metrics, admin;
};

// The configuration of round i: thresholds, policies, timers, templates,
// tokens, the log level, the senders (names, rates, a second one), the
// customer prefixes and fold length, the assets and the group poller differ
// from round to round.
std::string configText(const Ports& p, const std::string& dsn, int i) {
  const std::string level = i % 2 == 0 ? "info" : "warn";
  return fmt::format(
      R"(instance: reload-tsan
listen_addr: "127.0.0.1:{flows}"
metrics_addr: "127.0.0.1:{metrics}"
log_level: {level}
senders:
  - {{ip: 127.0.0.1, name: router-a-{name}, sampling_rate: {rate}}}
  - {{ip: {second}, name: router-b}}
enactor: {{url: "http://127.0.0.1:9/{i}", token: "policy-{i}"}}
grouping:
  customer_prefixes: [192.0.2.0/24, "2001:db8:{i}::/48"]
  v6_fold_len: {fold}
  enrichment: {{enabled: {enrich}, interval: 1s}}
assets:
  - {{name: web-{name}, prefixes: [10.1.0.0/{assetLen}], default_rates: {{external: {mbit}mbit}}}}
detectors:
  scan: {{distinct_dst_threshold: {scan}, group_distinct_dst_threshold: {scan}}}
decision:
  scan-fanout: {{mode: advise, service: internet, cooldown: {cooldown}s}}
attack:
  window: 20s
  volumetric: {{floor_mbps: {floor}}}
  tracker: {{dormant_after: {dormant}s, end_after: 1h}}
database: {{dsn: "{dsn}"}}
respond:
  enabled: true
  dry_run: true
  reconcile_interval: {reconcile}s
  admin_listen: "127.0.0.1:{admin}"
  admin_token: "admin-{i}"
  templates:
    volumetric-bps:
      - {{rung: flowspec-rate, gate: {gate}}}
)",
      fmt::arg("flows", p.flows), fmt::arg("metrics", p.metrics), fmt::arg("admin", p.admin),
      fmt::arg("level", level), fmt::arg("i", i), fmt::arg("scan", 2 + i % 5),
      fmt::arg("cooldown", 1 + i % 3), fmt::arg("floor", 1000 + i), fmt::arg("dormant", 60 + i),
      fmt::arg("dsn", dsn), fmt::arg("reconcile", 1 + i % 2),
      fmt::arg("gate", i % 2 == 0 ? "approve" : "auto"), fmt::arg("name", i % 3),
      fmt::arg("rate", 1 + i % 2), fmt::arg("second", i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"),
      fmt::arg("fold", 48 + i % 8), fmt::arg("enrich", i % 4 == 1 ? "true" : "false"),
      fmt::arg("assetLen", 16 + i % 2), fmt::arg("mbit", 1 + i));
}

void writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

TEST(DaemonReload, ReloadsWhileIntakeTicksAndAdminApiRun) {
  auto pg = store::testing::PgCluster::Shared();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  auto dsn = (*pg)->CreateDatabase("reload_tsan");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();

  std::string dir = (std::filesystem::temp_directory_path() / "velmorad-reload-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/velmorad.yaml";
  const Ports ports{freeUdpPort(), freeTcpPort(), freeTcpPort()};
  writeFile(path, configText(ports, *dsn, 0));
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();

  Daemon d(std::move(*cfg), path);
  ASSERT_TRUE(d.Start());
  int status = -1;
  std::thread runner([&] { status = d.Run(); });

  std::atomic<bool> done{false};
  std::atomic<int> lastToken{0};
  std::vector<std::jthread> load;
  // Intake: a scan from a customer address towards many destinations, from a
  // sender always listed and from one listed every other round.
  load.emplace_back([&] {
    UdpSocket s(AF_INET, "127.0.0.1");
    UdpSocket other(AF_INET, "127.0.0.2");
    uint32_t n = 0;
    while (!done) {
      std::vector<FlowRecord> v(20);
      for (FlowRecord& f : v) {
        f.Src = IpAddr::V4(0xC0000207);        // 192.0.2.7
        f.Dst = IpAddr::V4(0x0A010000 + ++n);  // 10.1.x.x
        f.Proto = 6;
        f.SPort = 40000;
        f.DPort = 443;
        f.Pkts = 1;
        f.Bytes = 60;
      }
      const auto msg = MessageBuilder().Templates({V4Template(256)}).Records(256, v).Build();
      s.SendTo("127.0.0.1", ports.flows, msg);
      other.SendTo("127.0.0.1", ports.flows, msg);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The admin API with the token of the latest round, and the metrics.
  int adminOK = 0;
  load.emplace_back([&] {
    http::Client c(http::ClientOptions{.timeout = 5s});
    while (!done) {
      const std::string token = fmt::format("admin-{}", lastToken.load());
      auto r = c.Get(fmt::format("http://127.0.0.1:{}/v0/mitigations", ports.admin),
                     {http::BearerAuth(token)}, {});
      if (r.has_value() && r->status == 200) ++adminOK;
      std::this_thread::sleep_for(5ms);
    }
  });
  load.emplace_back([&] {
    http::Client c(http::ClientOptions{.timeout = 5s});
    while (!done) {
      (void)c.Get(fmt::format("http://127.0.0.1:{}/metrics", ports.metrics), {}, {});
      std::this_thread::sleep_for(20ms);
    }
  });

  // Reloads for a little over one tick period: a tick runs on its thread
  // while the reload task hands over new settings.
  const auto end = std::chrono::steady_clock::now() + 12s;
  int round = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++round;
    writeFile(path, configText(ports, *dsn, round));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    std::this_thread::sleep_for(100ms);
    lastToken = round;
  }
  std::this_thread::sleep_for(500ms);
  done = true;
  load.clear();

  // The last round's token is in force at the admin API.
  http::Client c(http::ClientOptions{.timeout = 5s});
  auto ok = c.Get(fmt::format("http://127.0.0.1:{}/v0/mitigations", ports.admin),
                  {http::BearerAuth(fmt::format("admin-{}", round))}, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  auto old = c.Get(fmt::format("http://127.0.0.1:{}/v0/mitigations", ports.admin),
                   {http::BearerAuth("admin-0")}, {});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->status, 401);
  EXPECT_GT(adminOK, 0);
  auto m = c.Get(fmt::format("http://127.0.0.1:{}/metrics", ports.metrics), {}, {});
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->body.find("velmora_config_last_reload_successful 1\n"), std::string::npos);
  // The last round's sender name counts flows.
  EXPECT_NE(m->body.find(fmt::format("velmora_flows_total{{sender=\"router-a-{}\"}}", round % 3)),
            std::string::npos);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  runner.join();
  EXPECT_EQ(status, 0);
  log::SetLevel(log::Level::kInfo);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::daemon
