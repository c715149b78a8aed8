// Shared pieces of the pipeline tests: a configuration with a small address
// space, a pipeline built on it with a recording enactor, flow records, hook
// counters and a capture of log lines. For tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "assets/registry.h"
#include "base/ip.h"
#include "base/log.h"
#include "config/config.h"
#include "enact/testing/fake_enactor.h"
#include "events/event_hooks.h"
#include "groups/keyer.h"
#include "groups/table.h"
#include "ipfix/flow_record.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline::testing {

using namespace std::chrono_literals;

// 2024-06-01T12:00:00Z.
inline Time T0() { return Time(std::chrono::sys_days{std::chrono::June / 1 / 2024} + 12h); }

// Customer space 10.0.0.0/8 and 2001:db8::/32 (fold length 56), one asset web1
// on 192.0.2.0/24 and 10.9.0.0/16; no detector thresholds, no class policies,
// attack axis off.
inline config::Config BaseConfig() {
  config::Config c;
  c.Instance = "edge-1";
  c.Grouping.V6FoldLen = 56;
  c.Grouping.CustomerPrefixes = {"10.0.0.0/8", "2001:db8::/32"};
  config::Asset web1;
  web1.Name = "web1";
  web1.Prefixes = {"192.0.2.0/24", "10.9.0.0/16"};
  c.Assets.push_back(web1);
  return c;
}

// Switches the attack axis on with a 60 s window.
inline void EnableAttack(config::Config& c) {
  c.Attack.Volumetric.FloorMbps = 100;
  c.Attack.Window = 60s;
  c.Attack.MaxKeys = 1000;
  c.Attack.Mode = "advise";
}

inline IpAddr Addr(std::string_view text) {
  Result<IpAddr> a = IpAddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddr());
}

inline ipfix::FlowRecord Flow(std::string_view src, std::string_view dst, uint16_t dport = 443,
                              uint64_t pkts = 10, uint64_t bytes = 1000) {
  ipfix::FlowRecord r;
  r.Sender = "r1";
  r.TS = std::chrono::floor<std::chrono::seconds>(T0());
  if (!src.empty()) r.Src = Addr(src);
  if (!dst.empty()) r.Dst = Addr(dst);
  r.Proto = 6;
  r.SPort = 40000;
  r.DPort = dport;
  r.Pkts = pkts;
  r.Bytes = bytes;
  return r;
}

// Counts of every hook, and the texts they were given. Thread-safe.
struct EventHookLog {
  std::atomic<int> flows{0}, findings{0}, commands{0}, errors{0}, foreign{0}, transitions{0};
  mutable std::mutex mu;
  std::vector<std::string> senders, classes, outcomes;

  events::EventHooks Make() {
    events::EventHooks h;
    h.OnFlow = [this](std::string_view s, uint64_t n) {
      std::lock_guard l(mu);
      senders.insert(senders.end(), n, std::string(s));
      flows += int(n);
    };
    h.OnFinding = [this](std::string_view c) {
      std::lock_guard l(mu);
      classes.emplace_back(c);
      ++findings;
    };
    h.OnCommand = [this](std::string_view o) {
      std::lock_guard l(mu);
      outcomes.emplace_back(o);
      ++commands;
    };
    h.OnError = [this] { ++errors; };
    h.OnForeign = [this] { ++foreign; };
    h.OnTransition = [this](std::string_view) { ++transitions; };
    return h;
  }
};

// Captures the log lines written while it lives, without their date and time.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // "YYYY/MM/DD HH:MM:SS " and the newline are cut.
      std::string_view s = line.substr(20);
      if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A pipeline over a configuration, with the keyer, registry and a recording
// enactor it needs. Keyer and registry are built from the configuration
// (prefixes that do not parse are left out of the keyer's list).
struct Env {
  config::Config cfg;
  std::unique_ptr<groups::Keyer> keyer;
  assets::Registry reg;
  enact::FakeEnactor enactor;
  EventHookLog hooks;
  std::unique_ptr<Pipeline> p;

  explicit Env(config::Config c) : cfg(std::move(c)) {
    config::Grouping g = cfg.Grouping;
    std::erase_if(g.CustomerPrefixes, [](const std::string& t) { return !Prefix::Parse(t); });
    auto k = groups::NewKeyer(g);
    EXPECT_TRUE(k.has_value());
    keyer = std::move(*k);
    auto r = assets::Registry::New(cfg.Assets);
    EXPECT_TRUE(r.has_value());
    reg = std::move(*r);
    p = New(cfg, enactor, *keyer, reg);
    p->SetHooks(hooks.Make());
  }

  // Installs a group table with one row.
  void SetGroup(std::string id, std::vector<std::string> prefixes, std::string profile) {
    auto t = groups::BuildTable(
        "e1", {groups::Row{std::move(id), std::move(prefixes), std::move(profile)}});
    ASSERT_TRUE(t.has_value());
    keyer->SetTable(*t);
  }
};

}  // namespace velmora::pipeline::testing
