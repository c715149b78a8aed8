// Windows against ReferenceWindows (one plain set per bucket) on random
// traffic: every snapshot, active-key list and count must agree exactly.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window/spread.h"
#include "window/testing/reference_windows.h"
#include "window/windows.h"

namespace velmora::window {
namespace {

using namespace std::chrono_literals;

// What a snapshot says of the key's traffic.
std::string DescribeCounts(const KeyStats& s) {
  auto sorted = [](const auto& m) {
    std::vector<std::pair<uint16_t, int64_t>> v;
    for (const auto& [k, n] : m) v.emplace_back(k, int64_t(n));
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& [k, n] : v) out += std::to_string(k) + ":" + std::to_string(n) + " ";
    return out;
  };
  return "cp=" + std::to_string(s.DistinctCP) + " bySig={" + sorted(s.DistinctCPBySig) +
         "} bytesBySig={" + sorted(s.BytesBySig) + "} bySvc={" + sorted(s.BytesBySvc) +
         "} tiny=" + std::to_string(s.TinyFlows) + " pkts=" + std::to_string(s.Pkts) +
         " bytes=" + std::to_string(s.Bytes);
}

// What it says of the key itself (from the key's latest flow).
std::string DescribeIdentity(const KeyStats& s) {
  return "kind=" + std::string(groups::KindText(s.Kind)) +
         " source=" + std::string(groups::SourceText(s.Source)) +
         " rep=" + (s.RepAddr.IsValid() ? s.RepAddr.ToString() : "unset");
}

std::string Describe(const KeyStats& s) { return DescribeCounts(s) + " " + DescribeIdentity(s); }

struct Config {
  const char* name;
  Duration horizon;
  Duration bucket;
  int64_t maxKeys;
  int keys;  // size of the key pool
  // Above 0: half the ports are drawn from this many more, so that a key's
  // snapshot counts more ports than its short per-port list holds.
  int widePorts = 0;
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class WindowsModel : public ::testing::TestWithParam<Config> {};

TEST_P(WindowsModel, AgreesWithReference) {
  const Config& c = GetParam();
  std::mt19937_64 rng(std::hash<std::string>()(c.name));
  std::vector<IpAddr> addrs;
  for (int i = 0; i < 12; ++i) addrs.push_back(IpAddr::V4(0xC0000200u + uint32_t(i)));
  for (int i = 0; i < 12; ++i) {
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
    b[15] = uint8_t(i);
    addrs.push_back(IpAddr::V6(b));
  }
  const uint16_t ports[] = {0, 25, 53, 80, 443, 587, 65535};
  const groups::Meta metas[] = {groups::kSingleMeta, groups::kFoldMeta, groups::kEnrichmentMeta,
                                groups::kAssetMeta};
  std::vector<std::string> keys;
  for (int i = 0; i < c.keys; ++i) {
    // Every fifth key is too long to be stored inline.
    keys.push_back(i % 5 == 4 ? std::string(60, 'x') + std::to_string(i) : "k" + std::to_string(i));
  }
  keys.push_back("never-added");

  const int64_t base = 1714564800LL * 1000000000LL;  // 2024-05-01 12:00:00 UTC
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Windows w(c.horizon, c.bucket, c.maxKeys);
    testing::ReferenceWindows ref(c.horizon.count(), std::max<int64_t>(1, c.bucket.count()),
                                  c.maxKeys);
    int64_t t = base;
    int64_t unique = 0;  // keeps every arrival time distinct, so eviction has no ties
    // A round of snapshots taken in slices while flows keep coming: each
    // snapshot must be the reference's at the moment its key was taken, or,
    // for a key taken early, just before the flow that made the windows take
    // it: the cap dropping it, or a flow moving it into a bucket the round
    // includes. A flow moving it elsewhere that replaces a bucket the round
    // includes makes the windows keep that bucket for the round, once: the
    // key's counts are then those before that flow (its kind and address
    // still those when it is taken), and a second such flow takes it early.
    struct Want {
      std::optional<std::string> counts;    // set when fixed before the key is taken
      std::optional<std::string> identity;  // set when it was taken early
    };
    struct Round {
      int64_t at = 0;
      std::map<std::string, Want> due;  // not taken yet
      std::map<std::string, std::string> taken;
    };
    std::optional<Round> openRound;
    int roundEnd = 0;
    // Takes what the windows handed out and checks each against its want.
    auto collect = [&](int op) {
      for (const auto& [k, st] : w.TakeSnapshots()) {
        ASSERT_TRUE(openRound->taken.emplace(k, Describe(st)).second)
            << "key " << k << " taken twice";
        auto it = openRound->due.find(k);
        ASSERT_NE(it, openRound->due.end()) << "key " << k << " is not in the round";
        const KeyStats now = ref.Snapshot(openRound->at, k);
        const std::string want = it->second.counts.value_or(DescribeCounts(now)) + " " +
                                 it->second.identity.value_or(DescribeIdentity(now));
        ASSERT_EQ(openRound->taken[k], want) << "key " << k << " taken by op " << op;
        openRound->due.erase(it);
      }
    };
    int dropped = 0;  // flows a ring or more before their key's latest bucket
    for (int op = 0; op < 3000; ++op) {
      // Mostly forward in small steps, sometimes a jump, rarely backwards.
      uint64_t r = rng() % 100;
      if (r < 70)
        t += int64_t(rng() % 3000) * 1000000;
      else if (r < 90)
        t += int64_t(rng() % 120) * 1000000000;
      else if (r < 95)
        t -= int64_t(rng() % 40) * 1000000000;
      else if (r < 97)  // as far back as a replay or a slow source reaches
        t -= int64_t(rng() % uint64_t(2 * c.horizon.count() / 1000000 + 1)) * 1000000;
      const int64_t now = t + ++unique;
      FlowSample f;
      if (rng() % 20) f.Src = addrs[rng() % addrs.size()];
      if (rng() % 10) f.Dst = addrs[rng() % addrs.size()];
      auto port = [&]() -> uint16_t {
        if (c.widePorts > 0 && rng() % 2) return uint16_t(1000 + rng() % uint64_t(c.widePorts));
        return ports[rng() % std::size(ports)];
      };
      f.SPort = port();
      f.DPort = port();
      f.Pkts = rng() % 5;
      // Now and then a flow of several GB, so that per-port sums pass 32 bits.
      const uint64_t b = rng() % 60;
      f.Bytes = b == 0 ? (uint64_t{3} << 31) + rng() % 2000 : b % 3 ? rng() % 2000 : 0;
      const Side side = rng() % 2 ? SideSrc : SideDst;
      const std::string& key = keys[rng() % (keys.size() - 1)];
      const groups::Meta meta = metas[rng() % std::size(metas)];
      // Now and then a long flow, spread over the buckets it lasted through:
      // the windows add it as its parts, each like a flow of its own.
      if (rng() % 4 == 0)
        f.DurationMs = uint32_t(rng() % uint64_t(2 * c.horizon.count() / 1000000 + 1));
      struct Part {
        int64_t at;
        FlowSample f;
        bool tiny;
      };
      std::vector<Part> parts;
      FlowSample piece = f;
      piece.SamplingRate = 1;
      if (!internal::SpreadFlow(now, int64_t(f.DurationMs) * 1000000,
                                std::max<int64_t>(1, c.bucket.count()), ref.Slots(), f.Pkts,
                                f.Bytes, [&](int64_t at, uint64_t p, uint64_t b, bool last) {
                                  piece.Pkts = p;
                                  piece.Bytes = b;
                                  parts.push_back({at, piece, last && IsTiny(f)});
                                })) {
        parts.push_back({now, f, IsTiny(f)});
      }
      for (const Part& part : parts) {
        const int64_t at = part.at;
        if (openRound && (side == SideSrc ? f.Src : f.Dst).IsValid() && !ref.Drops(key, at)) {
          auto included = [&](int64_t start) {
            return start >= openRound->at - c.horizon.count() && start <= openRound->at;
          };
          // The keys this flow makes the windows take early, or fixes the
          // counts of.
          auto early = [&](const std::string& k) {
            auto it = openRound->due.find(k);
            if (it == openRound->due.end() || it->second.identity) return;
            const KeyStats before = ref.Snapshot(openRound->at, k);
            if (!it->second.counts) it->second.counts = DescribeCounts(before);
            it->second.identity = DescribeIdentity(before);
          };
          if (std::optional<std::string> victim = ref.WouldEvict(key)) early(*victim);
          auto it = openRound->due.find(key);
          if (std::optional<int64_t> last = ref.LastSeen(key);
              it != openRound->due.end() && !it->second.identity && last &&
              ref.BucketOf(*last) != ref.BucketOf(at)) {
            const std::optional<int64_t> replaced = ref.ReplacedStart(key, at);
            if (included(ref.BucketOf(at) * std::max<int64_t>(1, c.bucket.count()))) {
              early(key);
            } else if (replaced && included(*replaced)) {
              if (it->second.counts) {
                early(key);
              } else {
                it->second.counts = DescribeCounts(ref.Snapshot(openRound->at, key));
              }
            }
          }
        }
        if ((side == SideSrc ? f.Src : f.Dst).IsValid() && ref.Drops(key, at)) ++dropped;
        ref.AddPart(at, key, meta, part.f, side, part.tiny);
      }
      w.Add(Time(std::chrono::nanoseconds(now)), key, meta, f, side);
      if (op % 97 == 96) {
        // A third of the keys handed to another node: gone, except that an
        // open round still takes those it has yet to, as they were.
        auto handed = [&](std::string_view k) { return k.back() % 3 == op % 3; };
        if (openRound) {
          for (auto& [k, want] : openRound->due) {
            if (!handed(k) || want.identity || !ref.LastSeen(k)) continue;
            const KeyStats before = ref.Snapshot(openRound->at, k);
            if (!want.counts) want.counts = DescribeCounts(before);
            want.identity = DescribeIdentity(before);
          }
        }
        ASSERT_EQ(w.Forget(handed), ref.Forget(handed)) << "op " << op;
      }
      if (openRound && op >= roundEnd) {
        w.ContinueSnapshots(std::numeric_limits<size_t>::max());
        ASSERT_FALSE(w.SnapshotsPending());
        ASSERT_NO_FATAL_FAILURE(collect(op));
        ASSERT_TRUE(openRound->due.empty())
            << openRound->due.size() << " keys never taken, the first "
            << openRound->due.begin()->first;
        openRound.reset();
      } else if (openRound && rng() % 4 == 0) {
        w.ContinueSnapshots(rng() % 3);
        ASSERT_NO_FATAL_FAILURE(collect(op));
      } else if (!openRound && op % 11 == 0) {
        const int64_t offsets[] = {0, int64_t(rng() % 30000) * 1000000,
                                   -int64_t(rng() % 30000) * 1000000, c.horizon.count()};
        openRound.emplace();
        openRound->at = now + offsets[rng() % std::size(offsets)];
        w.BeginSnapshots(Time(std::chrono::nanoseconds(openRound->at)));
        for (const std::string& k : ref.ActiveKeys(openRound->at)) openRound->due[k] = Want{};
        roundEnd = op + int(rng() % 25);
      }
      if (op % 3 == 0) {  // otherwise the counts may trail by a few flows
        w.Flush();
        w.MakeSpares(size_t(op % 5));  // spare positions must not change what is kept
        ASSERT_EQ(w.Keys(), ref.Keys());
        ASSERT_EQ(w.Evicted(), ref.Evicted());
      }

      if (op % 7 != 0) continue;
      int64_t snaps[] = {now, now + int64_t(rng() % 30000) * 1000000,
                         now - int64_t(rng() % 30000) * 1000000, now + c.horizon.count(),
                         now - c.bucket.count()};
      for (int64_t at : snaps) {
        const Time tt{std::chrono::nanoseconds(at)};
        auto got = w.ActiveKeys(tt);
        auto want = ref.ActiveKeys(at);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "op " << op;
        for (const std::string& k : keys) {
          const std::string g = Describe(w.Snapshot(tt, k));
          const std::string e = Describe(ref.Snapshot(at, k));
          ASSERT_EQ(g, e) << "op " << op << " key " << k << " at " << at - base;
        }
      }
    }
    EXPECT_GT(dropped, 0) << "no flow came a whole ring late";
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, WindowsModel,
                         ::testing::Values(Config{"detection", 300s, 10s, 100000, 6},
                                           Config{"attack_small_cap", 60s, 10s, 4, 9},
                                           Config{"many_keys_at_the_cap", 60s, 10s, 12, 40},
                                           Config{"not_a_multiple", 65s, 10s, 100, 5},
                                           Config{"one_slot", 10s, 10s, 100, 4},
                                           Config{"shorter_than_a_bucket", 4s, 10s, 100, 4},
                                           Config{"thirty_one_slots", 310s, 10s, 6, 8},
                                           Config{"sixty_three_slots", 630s, 10s, 6, 8},
                                           Config{"sixty_four_slots", 640s, 10s, 6, 8},
                                           Config{"many_slots", 700s, 10s, 6, 8},
                                           Config{"many_slots_fine_buckets", 300s, 1s, 100, 4},
                                           Config{"cap_zero", 60s, 10s, 0, 3},
                                           Config{"many_ports", 60s, 10s, 100, 4, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::window
