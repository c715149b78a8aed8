#include "pipeline/pipeline.h"

#include <algorithm>

#include "assets/registry.h"
#include "base/log.h"
#include "detect/bruteforce.h"
#include "detect/rate_overage.h"
#include "detect/reflection.h"
#include "detect/scan.h"
#include "detect/smtp.h"
#include "detect/synflood.h"
#include "detect/volumetric.h"
#include "groups/table.h"

namespace velmora::pipeline {

namespace {

// True when customer, one of the customer prefixes, contains all of p.
bool coveredBy(const Prefix& p, const Prefix& customer) {
  return customer.addr().family() == p.addr().family() && customer.bits() <= p.bits() &&
         customer.Contains(p.addr());
}

// The rate profile name the keyer's current table holds for key, or "".
std::string profileName(const groups::Keyer& keyer, const groups::Key& key) {
  std::shared_ptr<const groups::Table> t = keyer.Table();
  if (!t) return {};
  const std::string* p = t->Profile(key);
  return p ? *p : std::string{};
}

// What the windows count of a flow record.
window::FlowSample windowSample(const ipfix::FlowRecord& rec) {
  return {.Src = rec.Src,
          .Dst = rec.Dst,
          .SPort = rec.SPort,
          .DPort = rec.DPort,
          .Pkts = rec.Pkts,
          .Bytes = rec.Bytes,
          .SamplingRate = rec.SamplingRate};
}

}  // namespace

std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg) {
  return std::unique_ptr<Pipeline>(new Pipeline(cfg, enactor, keyer, reg));
}

Pipeline::Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
                   const assets::Registry& reg)
    : cfg_(cfg),
      horizon_(cfg_.Decision.Window),
      decider_(decide::NewDecider(cfg_.Decision)),
      enactor_(enactor),
      keyer_(keyer),
      reg_(reg) {
  // Detection detectors, in evaluation order.
  detectors_.push_back(detect::NewSMTP(cfg_.Detectors.SMTP));
  detectors_.push_back(detect::NewScan(cfg_.Detectors.Scan));
  detectors_.push_back(detect::NewBruteforce(cfg_.Detectors.Bruteforce));
  if (!cfg_.Detectors.RateOverage.Profiles.empty()) {
    const groups::Keyer* k = &keyer_;
    detectors_.push_back(
        detect::NewRateOverage(cfg_.Detectors.RateOverage, horizon_,
                               [k](const groups::Key& key) { return profileName(*k, key); }));
  }

  // Address space: the customer prefixes, then every asset's prefixes (text
  // that does not parse is skipped). The longest match of an address answers
  // both questions of the per-flow path: an asset prefix carries kCustomer
  // when a customer prefix covers all of it (a longer customer prefix inside
  // it is an entry of its own).
  const std::vector<Prefix>& customer = keyer_.CustomerPrefixes();
  std::vector<PrefixTrie::Entry> space;
  for (const Prefix& p : customer) space.push_back({p, kInSpace | kCustomer});
  for (const config::Asset& a : cfg_.Assets) {
    for (const std::string& text : a.Prefixes) {
      Result<Prefix> p = Prefix::Parse(text);
      if (!p) continue;
      const bool covered = std::any_of(customer.begin(), customer.end(),
                                       [&](const Prefix& c) { return coveredBy(*p, c); });
      space.push_back({*p, kInSpace | (covered ? kCustomer : 0)});
    }
  }
  space_ = PrefixTrie::Build(space);

  if (cfg_.Attack.Enabled()) {
    const config::AttackConfig& ac = cfg_.Attack;
    attackWin_ = window::NewWindows(ac.Window, kBucket, ac.MaxKeys);
    const groups::Keyer* k = &keyer_;
    detect::ProfileMbpsFunc profileMbps = [k, steps = cfg_.Detectors.RateOverage.Profiles](
                                              const groups::Key& key) -> std::optional<double> {
      std::shared_ptr<const groups::Table> t = k->Table();
      if (!t) return std::nullopt;
      const std::string* name = t->Profile(key);
      if (name == nullptr) return std::nullopt;
      for (const config::RateProfileStep& s : steps) {
        if (s.Name == *name) return s.Mbps;
      }
      return std::nullopt;
    };
    detect::ThresholdCtx tc{.Assets = &reg_, .ProfileMbps = profileMbps, .Horizon = ac.Window};
    attackDetectors_.push_back(detect::NewVolumetricBps(ac.Volumetric, tc));
    attackDetectors_.push_back(detect::NewVolumetricPps(ac.Volumetric, tc));
    attackDetectors_.push_back(detect::NewSynFlood(ac.SynFlood, ac.Window));
    attackDetectors_.push_back(detect::NewReflection(ac.Reflection, ac.Window));
  }

  windows_ = window::NewWindows(horizon_, kBucket, kDetectionMaxKeys);
}

Pipeline::~Pipeline() = default;

std::pair<std::string_view, groups::Meta> Pipeline::attackKey(const IpAddr& dst, uint32_t space) {
  if (const assets::Asset* a = reg_.Lookup(dst)) {
    auto it = assetKeys_.find(a);
    if (it == assetKeys_.end()) it = assetKeys_.emplace(a, "asset:" + a->Name).first;
    return {it->second, groups::kAssetMeta};
  }
  groups::Meta meta = keyer_.Key(dst, (space & kCustomer) != 0, keyBuf_);
  return {keyBuf_.view(), meta};
}

void Pipeline::Ingest(Time now, const ipfix::FlowRecord& rec) {
  bool counted = false;
  if (const uint32_t space = space_.Lookup(rec.Src); space != PrefixTrie::kNone) {
    groups::Meta meta = keyer_.Key(rec.Src, (space & kCustomer) != 0, keyBuf_);
    windows_->Add(now, keyBuf_.view(), meta, windowSample(rec), window::SideSrc);
    counted = true;
  }
  const uint32_t dstSpace = attackWin_ ? space_.Lookup(rec.Dst) : PrefixTrie::kNone;
  if (dstSpace != PrefixTrie::kNone) {
    auto [key, meta] = attackKey(rec.Dst, dstSpace);
    attackWin_->Add(now, key, meta, windowSample(rec), window::SideDst);
    attackRate_ = std::max(attackRate_, rec.SamplingRate);
    counted = true;
  }
  if (!counted && hooks_.OnForeign) hooks_.OnForeign();
  if (hooks_.OnFlow) hooks_.OnFlow(rec.Sender);
}

void Pipeline::flushWindows() {
  windows_->Flush();
  if (attackWin_) attackWin_->Flush();
}

Status Pipeline::Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows) {
  using Clock = std::chrono::steady_clock;
  // The tick task lives as long as this call; the daemon's stop aborts the
  // tick in flight. Destroyed in reverse order: the link goes first, then the
  // runner stops and joins its thread.
  TickRunner runner;
  std::stop_callback link(stop, [&runner] { runner.Stop(); });
  std::vector<ipfix::FlowRecord> batch;
  batch.reserve(kBatch);
  Clock::time_point next = Clock::now() + tickPeriod_;
  // The tick whose snapshots are being taken, a slice between batches.
  std::optional<Time> tickAt;
  for (;;) {
    if (stop.stop_requested()) return Fail(kCanceled);
    if (!tickAt && Clock::now() >= next) {
      const Time now = std::chrono::system_clock::now();
      if (dueTick(runner)) {
        beginSnapshots(now);
        tickAt = now;
      }
      // The next tick is the first one still ahead: ticks missed meanwhile
      // are dropped.
      const Clock::time_point after = Clock::now();
      next += tickPeriod_;
      if (next <= after) next += ((after - next) / tickPeriod_ + 1) * tickPeriod_;
    }
    batch.clear();
    // While snapshots are due the loop does not wait for flows.
    const size_t n = tickAt ? flows.DrainUntil(batch, kBatch, Clock::now(), stop)
                            : flows.DrainBatch(batch, kBatch, kBatch, kGather, next, stop);
    if (n == 0) {
      if (stop.stop_requested()) return Fail(kCanceled);
      if (flows.Closed()) {
        if (tickAt) {
          continueSnapshots(std::numeric_limits<size_t>::max());
          runner.Start(
              [this, in = finishSnapshots(*tickAt)](std::stop_token st) mutable { runTick(st, in); });
        }
        runner.Wait();
        return {};
      }
    } else {
      const Time now = std::chrono::system_clock::now();
      for (const ipfix::FlowRecord& rec : batch) Ingest(now, rec);
      // The queue ran dry: let the windows apply the flows they hold back, so
      // that their key counts are current while the loop waits.
      if (n < kBatch) flushWindows();
      // After every batch: positions for a round under churn (MakeSpares).
      windows_->MakeSpares(kSparesPerBatch);
      if (attackWin_) attackWin_->MakeSpares(kSparesPerBatch);
    }
    if (tickAt && continueSnapshots(n == kBatch ? kSnapshotSliceBusy : kSnapshotSlice)) {
      runner.Start(
          [this, in = finishSnapshots(*tickAt)](std::stop_token st) mutable { runTick(st, in); });
      tickAt.reset();
    }
  }
}

bool Pipeline::dueTick(const TickRunner& runner) {
  if (runner.Busy()) {
    ticksSkipped_.fetch_add(1, std::memory_order_relaxed);
    if (!skipping_) {
      skipping_ = true;
      log::Warn("tick skipped: the previous tick is still running",
                {{"running", runner.Running()}});
    }
    return false;
  }
  skipping_ = false;
  return true;
}

}  // namespace velmora::pipeline
