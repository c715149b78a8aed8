#include "pipeline/pipeline.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "assets/registry.h"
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

// The most flows taken from the queue at once; a due tick waits for at most
// one such batch.
constexpr size_t kBatch = 1024;
// The most keys of each window set whose tick snapshots are taken between two
// batches (about 1 ms of work at 2 µs per key).
constexpr size_t kSnapshotSlice = 512;

// The prefix as masked 16-byte halves: IPv4 prefixes cover bytes 12 to 15, as
// IpAddr keeps an IPv4 address there.
std::optional<std::array<uint8_t, 16>> maskBytes(const Prefix& p) {
  std::array<uint8_t, 16> m{};
  int bits = p.bits();
  int first = 0;
  if (p.addr().Is4()) {
    if (bits < 0 || bits > 32) return std::nullopt;
    first = 12;
  } else if (p.addr().Is6()) {
    if (bits < 0 || bits > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    m[first + i] = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
  }
  return m;
}

void halves(const std::array<uint8_t, 16>& b, uint64_t& hi, uint64_t& lo) {
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
}

// The rate profile name the keyer's current table holds for key, or "".
std::string profileName(const groups::Keyer& keyer, const groups::Key& key) {
  std::shared_ptr<const groups::Table> t = keyer.Table();
  if (!t) return {};
  const std::string* p = t->Profile(key);
  return p ? *p : std::string{};
}

}  // namespace

std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg) {
  return std::unique_ptr<Pipeline>(new Pipeline(cfg, enactor, keyer, reg));
}

Pipeline::Pipeline(const config::Config& cfg, enact::Enactor& enactor,
                   const groups::Keyer& keyer, const assets::Registry& reg)
    : cfg_(cfg),
      horizon_(cfg_.Decision.Window == Duration{0} ? kDefaultHorizon : cfg_.Decision.Window),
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
    detectors_.push_back(detect::NewRateOverage(
        cfg_.Detectors.RateOverage, horizon_,
        [k](const groups::Key& key) { return profileName(*k, key); }));
  }

  // Address space: customer prefixes, then every asset's prefixes. Text that
  // does not parse is skipped; duplicates stay.
  auto addPrefix = [this](const std::string& text) {
    Result<Prefix> p = Prefix::Parse(text);
    if (!p) return;
    std::optional<std::array<uint8_t, 16>> mask = maskBytes(*p);
    if (!mask) return;
    spacePrefix sp{};
    halves(*mask, sp.maskHi, sp.maskLo);
    uint64_t hi, lo;
    halves(p->addr().bytes16(), hi, lo);
    sp.hi = hi & sp.maskHi;
    sp.lo = lo & sp.maskLo;
    sp.fam = p->addr().family();
    srcSpace_.push_back(sp);
  };
  for (const std::string& text : cfg_.Grouping.CustomerPrefixes) addPrefix(text);
  for (const config::Asset& a : cfg_.Assets) {
    for (const std::string& text : a.Prefixes) addPrefix(text);
  }
  dstSpace_ = srcSpace_;

  if (cfg_.Attack.Enabled()) {
    const config::AttackConfig& ac = cfg_.Attack;
    attackWin_ = window::NewWindows(ac.Window, kBucket, ac.MaxKeys);
    const groups::Keyer* k = &keyer_;
    detect::ProfileMbpsFunc profileMbps =
        [k, steps = cfg_.Detectors.RateOverage.Profiles](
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

bool Pipeline::inSpace(const std::vector<spacePrefix>& space, const IpAddr& addr) {
  if (!addr.IsValid()) return false;
  const IpAddr a = addr.Unmap();
  uint64_t hi, lo;
  halves(a.bytes16(), hi, lo);
  const IpAddr::Family fam = a.family();
  for (const spacePrefix& p : space) {
    if (p.fam == fam && (hi & p.maskHi) == p.hi && (lo & p.maskLo) == p.lo) return true;
  }
  return false;
}

std::pair<std::string_view, groups::Meta> Pipeline::attackKey(const IpAddr& dst) {
  if (const assets::Asset* a = reg_.Lookup(dst)) {
    auto it = assetKeys_.find(a);
    if (it == assetKeys_.end()) it = assetKeys_.emplace(a, "asset:" + a->Name).first;
    return {it->second, groups::kAssetMeta};
  }
  groups::Meta meta = keyer_.Key(dst, keyBuf_);
  return {keyBuf_.view(), meta};
}

void Pipeline::Ingest(Time now, const ipfix::FlowRecord& rec) {
  bool counted = false;
  if (inSpace(srcSpace_, rec.Src)) {
    groups::Meta meta = keyer_.Key(rec.Src, keyBuf_);
    windows_->Add(now, keyBuf_.view(), meta, rec, window::SideSrc);
    counted = true;
  }
  if (attackWin_ && inSpace(dstSpace_, rec.Dst)) {
    auto [key, meta] = attackKey(rec.Dst);
    attackWin_->Add(now, key, meta, rec, window::SideDst);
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
  std::vector<ipfix::FlowRecord> batch;
  batch.reserve(kBatch);
  Clock::time_point next = Clock::now() + tickPeriod_;
  // The tick whose snapshots are being taken, between batches.
  std::optional<Time> tickAt;
  auto endTick = [&] {
    evalSnapshots(stop, *tickAt);
    tickAt.reset();
    // The next tick is the first one still ahead: ticks missed while this
    // one ran are dropped.
    const Clock::time_point after = Clock::now();
    next += tickPeriod_;
    if (next <= after) next += ((after - next) / tickPeriod_ + 1) * tickPeriod_;
  };
  for (;;) {
    if (stop.stop_requested()) return Fail(kCanceled);
    if (!tickAt && Clock::now() >= next) {
      tickAt = std::chrono::system_clock::now();
      beginSnapshots(*tickAt);
    }
    batch.clear();
    // While snapshots are due the loop does not wait for flows.
    const size_t n = flows.DrainUntil(batch, kBatch, tickAt ? Clock::now() : next, stop);
    if (n == 0) {
      if (stop.stop_requested()) return Fail(kCanceled);
      if (flows.Closed()) {
        if (tickAt) {
          continueSnapshots(std::numeric_limits<size_t>::max());
          endTick();
        }
        return {};
      }
    } else {
      const Time now = std::chrono::system_clock::now();
      for (const ipfix::FlowRecord& rec : batch) Ingest(now, rec);
      // The queue ran dry: let the windows apply the flows they hold back, so
      // that their key counts are current while the loop waits.
      if (n < kBatch) flushWindows();
    }
    if (tickAt && continueSnapshots(kSnapshotSlice)) endTick();
  }
}

void Pipeline::EvalTick(std::stop_token stop, Time now) {
  beginSnapshots(now);
  continueSnapshots(std::numeric_limits<size_t>::max());
  evalSnapshots(stop, now);
}

bool Pipeline::attackTickOn() const { return attackWin_ && tracker_ != nullptr; }

void Pipeline::beginSnapshots(Time now) {
  windows_->BeginSnapshots(now);
  if (attackTickOn()) attackWin_->BeginSnapshots(now);
}

bool Pipeline::continueSnapshots(size_t maxKeys) {
  bool done = windows_->ContinueSnapshots(maxKeys);
  if (attackTickOn()) done = attackWin_->ContinueSnapshots(maxKeys) && done;
  return done;
}
}  // namespace velmora::pipeline
