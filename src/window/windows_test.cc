#include "window/windows.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window/spread.h"

namespace velmora::window {
namespace {

using namespace std::chrono_literals;
using groups::kFoldMeta;
using groups::kSingleMeta;

// 2024-05-01 12:00:00 UTC plus an offset.
Time At(Duration offset) {
  return Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() + 12h +
              offset);
}

IpAddr A(std::string_view s) { return IpAddr::Parse(s).value(); }

FlowSample Flow(std::string_view src, std::string_view dst, uint16_t sport, uint16_t dport,
                uint64_t pkts, uint64_t bytes) {
  FlowSample f;
  if (!src.empty()) f.Src = A(src);
  if (!dst.empty()) f.Dst = A(dst);
  f.SPort = sport;
  f.DPort = dport;
  f.Pkts = pkts;
  f.Bytes = bytes;
  return f;
}

using PortCounts = std::vector<std::pair<uint16_t, int64_t>>;
using PortBytes = std::vector<std::pair<uint16_t, uint64_t>>;

template <class M>
auto Sorted(const M& m) {
  std::vector<typename M::value_type> v(m.begin(), m.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> SortedKeys(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Windows, Slots) {
  struct Row {
    const char* name;
    Duration horizon;
    int64_t want;
  };
  const Row rows[] = {
      {"300s", 300s, 30},
      {"60s", 60s, 6},
      {"65s covers whole buckets only", 65s, 6},
      {"one bucket", 10s, 1},
      {"shorter than a bucket", 5s, 1},
      {"zero", 0s, 1},
      {"negative", -10s, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Windows w(r.horizon, 10s, 10);
    EXPECT_EQ(w.slots(), r.want);
    EXPECT_EQ(w.Horizon(), r.horizon);
  }
  EXPECT_EQ(NewWindows(300s, 10s, 5)->slots(), 30);
}

TEST(Windows, TinyFlows) {
  struct Row {
    uint64_t pkts;
    int64_t wantTiny;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {1000, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pkts);
    Windows w(60s, 10s, 10);
    w.Add(At(1s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1000, 80, r.pkts, 100), SideSrc);
    KeyStats s = w.Snapshot(At(2s), "k");
    EXPECT_EQ(s.TinyFlows, r.wantTiny);
    EXPECT_EQ(s.Pkts, r.pkts);
    EXPECT_EQ(s.Bytes, 100u);
  }
}

// A sampled flow counts its packets and bytes times its rate, on both sides
// and per port; it is tiny, and counts its counterpart, as exported.
TEST(Windows, SampledFlowsAreScaled) {
  struct Row {
    const char* name;
    uint64_t pkts, bytes;
    uint32_t rate;
    uint64_t wantPkts, wantBytes;
    int64_t wantTiny;
  };
  const Row rows[] = {
      {"unsampled", 2, 120, 1, 2, 120, 1},
      {"1 in 1000, one packet", 1, 60, 1000, 1000, 60000, 1},
      {"1 in 100, three packets", 3, 4500, 100, 300, 450000, 0},
      {"products beyond 64 bits saturate", 1ull << 40, 1ull << 62, 1u << 30, UINT64_MAX, UINT64_MAX,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (Side side : {SideSrc, SideDst}) {
      Windows w(60s, 10s, 10);
      FlowSample f = Flow("10.0.0.1", "192.0.2.1", 53, 443, r.pkts, r.bytes);
      f.SamplingRate = r.rate;
      w.Add(At(1s), "k", kSingleMeta, f, side);
      KeyStats s = w.Snapshot(At(2s), "k");
      EXPECT_EQ(s.Pkts, r.wantPkts);
      EXPECT_EQ(s.Bytes, r.wantBytes);
      EXPECT_EQ(s.TinyFlows, r.wantTiny);
      EXPECT_EQ(s.DistinctCP, 1);
      const uint16_t sig = side == SideSrc ? 443 : 53;
      EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{sig, r.wantBytes}}));
      if (side == SideDst) {
        EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{443, r.wantBytes}}));
      }
    }
  }
}

// A bucket's cached port counts are 32 bits wide: sums past that, within a
// bucket and over several, still count exactly, per signature and service
// port, and leave with their bucket.
TEST(Windows, PortCountsPast32Bits) {
  constexpr uint64_t kBig = uint64_t{3} << 30;
  for (Side side : {SideSrc, SideDst}) {
    SCOPED_TRACE(side == SideSrc ? "source-keyed" : "destination-keyed");
    Windows w(60s, 10s, 10);
    const FlowSample f = Flow("10.0.0.1", "192.0.2.1", 53, 443, 10, kBig);
    w.Add(At(1s), "k", kSingleMeta, f, side);
    w.Add(At(2s), "k", kSingleMeta, f, side);
    w.Add(At(3s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 53, 443, 1, 7), side);
    w.Add(At(11s), "k", kSingleMeta, f, side);
    const uint16_t sig = side == SideSrc ? 443 : 53;
    KeyStats s = w.Snapshot(At(12s), "k");
    EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{sig, 3 * kBig + 7}}));
    if (side == SideDst) {
      EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{443, 3 * kBig + 7}}));
    }
    s = w.Snapshot(At(62s), "k");  // the 0 s bucket has left the horizon
    EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{sig, kBig}}));
    if (side == SideDst) {
      EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{443, kBig}}));
    }
  }
}

TEST(Windows, SourceKeyedCounts) {
  Windows w(300s, 10s, 100);
  // One destination on ports 25 and 587, in two buckets; another on 25.
  w.Add(At(1s), "10.0.0.1", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 4000, 25, 5, 500), SideSrc);
  w.Add(At(2s), "10.0.0.1", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 4001, 587, 1, 40), SideSrc);
  w.Add(At(15s), "10.0.0.1", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 4002, 25, 2, 60), SideSrc);
  w.Add(At(16s), "10.0.0.1", kSingleMeta, Flow("10.0.0.1", "192.0.2.2", 4003, 25, 10, 1000),
        SideSrc);
  KeyStats s = w.Snapshot(At(20s), "10.0.0.1");
  EXPECT_EQ(s.DistinctCP, 2);
  EXPECT_EQ(Sorted(s.DistinctCPBySig), (PortCounts{{25, 2}, {587, 1}}));
  EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{25, 1560}, {587, 40}}));
  EXPECT_TRUE(s.BytesBySvc.empty()) << "source-keyed windows have no service bytes";
  EXPECT_EQ(s.TinyFlows, 2);
  EXPECT_EQ(s.Pkts, 18u);
  EXPECT_EQ(s.Bytes, 1600u);
  EXPECT_EQ(s.Kind, groups::Kind::kSingle);
  EXPECT_EQ(s.Source, groups::Source::kSingle);
  EXPECT_EQ(s.RepAddr, A("10.0.0.1"));
}

TEST(Windows, SameDestinationOnTwoPorts) {
  Windows w(300s, 10s, 100);
  w.Add(At(1s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 25, 5, 1), SideSrc);
  w.Add(At(1s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 587, 5, 1), SideSrc);
  KeyStats s = w.Snapshot(At(1s), "k");
  EXPECT_EQ(s.DistinctCP, 1);
  EXPECT_EQ(Sorted(s.DistinctCPBySig), (PortCounts{{25, 1}, {587, 1}}));
}

// A destination reached from tens of thousands of source ports (a flood from
// random ports): the snapshot's totals hold every port, in port order, with
// its exact counts, however the ports arrived.
TEST(Windows, ManySignaturePortsInPortOrder) {
  Windows w(60s, 10s, 100);
  PortCounts wantCounts;
  PortBytes wantBytes;
  uint64_t total = 0;
  for (int i = 19999; i >= 0; --i) {
    const auto port = uint16_t(1000 + 3 * i);
    const uint64_t bytes = port % 7 + 1;
    w.Add(At(1s), "asset:web", groups::kAssetMeta,
          Flow("198.51.100.1", "192.0.2.10", port, 443, 1, bytes), SideDst);
    wantCounts.emplace_back(port, 1);
    wantBytes.emplace_back(port, bytes);
    total += bytes;
  }
  std::sort(wantCounts.begin(), wantCounts.end());
  std::sort(wantBytes.begin(), wantBytes.end());
  const KeyStats s = w.Snapshot(At(5s), "asset:web");
  EXPECT_EQ(s.DistinctCP, 1);
  EXPECT_EQ(PortCounts(s.DistinctCPBySig.begin(), s.DistinctCPBySig.end()), wantCounts);
  EXPECT_EQ(PortBytes(s.BytesBySig.begin(), s.BytesBySig.end()), wantBytes);
  EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{443, total}}));
}

TEST(Windows, DestinationKeyedCounts) {
  Windows w(60s, 10s, 100);
  // Reflectors from source port 53 and one client from 40000, all to 443/53.
  w.Add(At(1s), "asset:web", groups::kAssetMeta,
        Flow("198.51.100.1", "192.0.2.10", 53, 443, 1, 1200), SideDst);
  w.Add(At(2s), "asset:web", groups::kAssetMeta,
        Flow("198.51.100.2", "192.0.2.11", 53, 443, 1, 1300), SideDst);
  w.Add(At(3s), "asset:web", groups::kAssetMeta,
        Flow("198.51.100.1", "192.0.2.11", 40000, 53, 4, 300), SideDst);
  w.Add(At(4s), "asset:web", groups::kAssetMeta, Flow("", "192.0.2.12", 0, 443, 7, 700), SideDst);
  KeyStats s = w.Snapshot(At(5s), "asset:web");
  EXPECT_EQ(s.DistinctCP, 2);
  EXPECT_EQ(Sorted(s.DistinctCPBySig), (PortCounts{{53, 2}, {40000, 1}}));
  EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{53, 2500}, {40000, 300}}));
  EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{53, 300}, {443, 3200}}))
      << "a flow without counterpart still counts for its service port";
  EXPECT_EQ(s.TinyFlows, 2);
  EXPECT_EQ(s.Pkts, 13u);
  EXPECT_EQ(s.Bytes, 3500u);
  EXPECT_EQ(s.Kind, groups::Kind::kGroup);
  EXPECT_EQ(s.Source, groups::Source::kAsset);
  EXPECT_EQ(s.RepAddr, A("192.0.2.12")) << "the member address seen last";
}

TEST(Windows, UnsetAddresses) {
  Windows w(60s, 10s, 100);
  w.Add(At(1s), "k", kSingleMeta, Flow("", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  w.Flush();
  EXPECT_EQ(w.Keys(), 0) << "unset own address: nothing created";
  w.Add(At(1s), "k", kSingleMeta, Flow("192.0.2.1", "", 1, 2, 1, 1), SideDst);
  w.Flush();
  EXPECT_EQ(w.Keys(), 0);
  w.Add(At(1s), "k", kSingleMeta, Flow("10.0.0.1", "", 1, 2, 3, 100), SideSrc);
  w.Flush();
  EXPECT_EQ(w.Keys(), 1);
  KeyStats s = w.Snapshot(At(1s), "k");
  EXPECT_EQ(s.DistinctCP, 0);
  EXPECT_TRUE(s.DistinctCPBySig.empty());
  EXPECT_TRUE(s.BytesBySig.empty());
  EXPECT_TRUE(s.BytesBySvc.empty());
  EXPECT_EQ(s.Pkts, 3u);
  EXPECT_EQ(s.Bytes, 100u);
  EXPECT_EQ(s.TinyFlows, 0);
}

TEST(Windows, ZeroBytesAndPortZeroStillCreateEntries) {
  Windows w(60s, 10s, 100);
  w.Add(At(1s), "k", kSingleMeta, Flow("192.0.2.9", "10.0.0.1", 0, 0, 1, 0), SideDst);
  KeyStats s = w.Snapshot(At(1s), "k");
  EXPECT_EQ(Sorted(s.DistinctCPBySig), (PortCounts{{0, 1}}));
  EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{0, 0}}));
  EXPECT_EQ(Sorted(s.BytesBySvc), (PortBytes{{0, 0}}));
}

TEST(Windows, MetaAndRepAddrFollowTheLatestFlow) {
  Windows w(60s, 10s, 100);
  w.Add(At(1s), "2001:db8:1::/48", kFoldMeta, Flow("2001:db8:1::1", "192.0.2.1", 1, 2, 1, 1),
        SideSrc);
  w.Add(At(2s), "2001:db8:1::/48", groups::kEnrichmentMeta,
        Flow("2001:db8:1::2", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  KeyStats s = w.Snapshot(At(3s), "2001:db8:1::/48");
  EXPECT_EQ(s.Kind, groups::Kind::kGroup);
  EXPECT_EQ(s.Source, groups::Source::kEnrichment);
  EXPECT_EQ(s.RepAddr, A("2001:db8:1::2"));
}

// Bucket boundaries and the horizon, with a 60 s horizon: rows give flow
// times and the snapshot time; want is the packet count seen (each flow has a
// distinct power of two of packets).
// SpreadFlow: how a long flow's counts are shared out over the buckets it
// lasted through (10 s buckets; times in seconds from a bucket boundary).
TEST(SpreadFlow, SharesOverTheBuckets) {
  constexpr int64_t kS = 1'000'000'000;
  using Part = std::pair<int64_t, uint64_t>;  // seconds, packets
  struct Row {
    const char* name;
    int64_t now, duration;  // seconds
    int64_t slots;
    uint64_t pkts;
    std::vector<Part> want;  // empty: not spread
  };
  const Row rows[] = {
      {"a 60 s flow arriving on a bucket boundary: six equal buckets",
       60,
       60,
       30,
       600,
       {{0, 100}, {10, 100}, {20, 100}, {30, 100}, {40, 100}, {50, 100}, {60, 0}}},
      {"arriving mid-bucket: partial buckets at both ends",
       65,
       60,
       30,
       600,
       {{5, 50}, {10, 100}, {20, 100}, {30, 100}, {40, 100}, {50, 100}, {65, 50}}},
      {"uneven counts: whole units that still sum to the flow",
       65,
       60,
       30,
       7,
       {{5, 0}, {10, 1}, {20, 1}, {30, 2}, {40, 1}, {50, 1}, {65, 1}}},
      {"longer than the ring: the share before it is left out",
       60,
       120,
       6,
       1200,
       {{10, 100}, {20, 100}, {30, 100}, {40, 100}, {50, 100}, {60, 0}}},
      {"just over one bucket, across a boundary", 18, 15, 30, 15, {{3, 7}, {18, 8}}},
      {"one bucket long: counted whole", 60, 10, 30, 600, {}},
      {"no duration: counted whole", 60, 0, 30, 600, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Part> got;
    uint64_t bytes = 0;
    int lasts = 0;
    const bool spread =
        internal::SpreadFlow(r.now * kS, r.duration * kS, 10 * kS, r.slots, r.pkts, r.pkts * 3,
                             [&](int64_t at, uint64_t p, uint64_t b, bool last) {
                               got.push_back({at / kS, p});
                               bytes += b;
                               lasts += last;
                               if (last) {
                                 EXPECT_EQ(at, r.now * kS);
                               }
                             });
    EXPECT_EQ(spread, !r.want.empty());
    EXPECT_EQ(got, r.want);
    if (spread) {
      uint64_t pkts = 0;
      for (const Part& p : got) pkts += p.second;
      EXPECT_EQ(bytes, pkts * 3);
      EXPECT_EQ(lasts, 1);
    }
  }
  // Counts near the top of the range neither overflow nor lose a unit.
  uint64_t sum = 0;
  internal::SpreadFlow(65 * kS, 60 * kS, 10 * kS, 30, UINT64_MAX, 0,
                       [&](int64_t, uint64_t p, uint64_t, bool) { sum += p; });
  EXPECT_EQ(sum, UINT64_MAX);
}

// A long flow in the windows: its volume (totals and per port) follows the
// buckets it was spread over, its counterpart counts once and its tiny flow
// once; sampled counts are scaled before they are shared out.
TEST(Windows, LongFlowsAreSpreadOverTheirDuration) {
  Windows w(120s, 10s, 100);
  FlowSample f = Flow("192.0.2.9", "10.0.0.1", 53, 80, 2, 600);
  f.SamplingRate = 10;
  f.DurationMs = 60000;
  w.Add(At(60s), "dst", kSingleMeta, f, SideDst);
  struct Want {
    Duration at;
    uint64_t pkts, bytes;  // 20 packets in 3, 3, 4, 3, 3, 4 over [0 s, 60 s)
  };
  for (const Want& c : {Want{60s, 20, 6000}, Want{130s, 17, 5000}, Want{160s, 7, 2000},
                        Want{170s, 4, 1000}, Want{180s, 0, 0}}) {
    SCOPED_TRACE(c.at.count());
    const KeyStats st = w.Snapshot(At(c.at), "dst");
    EXPECT_EQ(st.Pkts, c.pkts);
    EXPECT_EQ(st.Bytes, c.bytes);
    EXPECT_EQ(Sorted(st.BytesBySig), (PortBytes{{53, c.bytes}}));
    EXPECT_EQ(Sorted(st.BytesBySvc), (PortBytes{{80, c.bytes}}));
    EXPECT_EQ(st.DistinctCP, 1);
    EXPECT_EQ(st.TinyFlows, 1);
  }
}

// A steady stream that the exporter reports about once a minute, at uneven
// times (a busy cache is swept late, then early), each record lasting since
// the one before. Counted whole at arrival, a 5-minute window now and then
// holds six records and reads well over the stream's rate; spread over their
// duration, no tick reads more than the true rate, nor much under it.
TEST(Windows, SteadyStreamExportedByTheMinuteReadsSteadily) {
  constexpr uint64_t kRate = 1000;  // bytes per second
  const int gaps[] = {60, 75, 45, 75, 45, 75, 45, 60, 60, 70, 50, 75, 45, 60, 60, 60, 60, 60};
  auto readings = [&](bool spread) {
    Windows w(300s, 10s, 100);
    std::vector<double> out;
    int64_t arrival = 0;
    size_t next = 0;
    for (int64_t tick = 5; tick <= 1000; tick += 10) {
      while (next < std::size(gaps) && arrival + gaps[next] <= tick) {
        arrival += gaps[next];
        FlowSample f = Flow("10.0.0.1", "192.0.2.1", 40000, 443, 100, kRate * uint64_t(gaps[next]));
        if (spread) f.DurationMs = uint32_t(gaps[next]) * 1000;
        w.Add(At(std::chrono::seconds(arrival)), "src", kSingleMeta, f, SideSrc);
        ++next;
      }
      if (tick >= 400)
        out.push_back(double(w.Snapshot(At(std::chrono::seconds(tick)), "src").Bytes) / 300 /
                      kRate);
    }
    return out;
  };
  const std::vector<double> whole = readings(false), spread = readings(true);
  EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 1.15);
  EXPECT_LE(*std::max_element(spread.begin(), spread.end()), 1.0);
  EXPECT_GE(*std::min_element(spread.begin(), spread.end()), 0.7);
}

TEST(Windows, BucketsAndHorizon) {
  struct Row {
    const char* name;
    std::vector<Duration> flows;
    Duration snap;
    uint64_t wantPkts;
  };
  const Row rows[] = {
      {"12:00:05 and 12:00:15 in different buckets", {5s, 15s}, 65s, 8},
      {"12:00:00 and 12:00:09.999 share a bucket: both included", {0s, 9999ms}, 60s, 8 + 4},
      {"12:00:00 and 12:00:09.999 share a bucket: both gone", {0s, 9999ms}, 60s + 1ns, 0},
      {"bucket at the cutoff is included", {10s}, 70s, 4},
      {"gone 65 s later though the ring entry was not reused", {1s}, 66s, 0},
      {"current partial bucket and 5 before it",
       {1s, 11s, 21s, 31s, 41s, 51s, 61s},
       61s,
       8 + 16 + 32 + 64 + 128 + 256},
      {"a bucket after the snapshot time is ignored", {30s}, 29s, 0},
      {"ring entry reused one ring later", {1s, 61s}, 61s, 8},
      {"a flow a whole ring before the newer bucket is dropped, not put in its entry",
       {61s, 1s},
       61s,
       4},
      {"... and counts in no earlier snapshot either", {61s, 1s}, 59s, 0},
      {"the latest bucket stays the reference after time went back", {61s, 51s, 1s}, 61s, 4 + 8},
      {"time going back keeps the newer bucket in another entry", {61s, 51s}, 61s, 4 + 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Windows w(60s, 10s, 100);
    uint64_t pkts = 4;
    for (Duration t : r.flows) {
      w.Add(At(t), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, pkts, 1), SideSrc);
      pkts <<= 1;
    }
    EXPECT_EQ(w.Snapshot(At(r.snap), "k").Pkts, r.wantPkts);
  }
}

TEST(Windows, DistinctAcrossBucketsAndRecycling) {
  Windows w(60s, 10s, 100);
  auto add = [&](Duration t, const char* dst, uint16_t port) {
    w.Add(At(t), "k", kSingleMeta, Flow("10.0.0.1", dst, 1, port, 5, 1), SideSrc);
  };
  add(1s, "192.0.2.1", 80);
  add(11s, "192.0.2.1", 80);  // same destination in a second bucket: once
  add(21s, "192.0.2.2", 443);
  EXPECT_EQ(w.Snapshot(At(25s), "k").DistinctCP, 2);
  EXPECT_EQ(Sorted(w.Snapshot(At(25s), "k").DistinctCPBySig), (PortCounts{{80, 1}, {443, 1}}));
  // At 65 s the 1 s bucket is out of the horizon; the destination stays
  // through the 11 s bucket.
  EXPECT_EQ(w.Snapshot(At(65s), "k").DistinctCP, 2);
  // The ring entry of 11 s is reused at 71 s by another destination.
  add(71s, "192.0.2.3", 80);
  KeyStats s = w.Snapshot(At(75s), "k");
  EXPECT_EQ(s.DistinctCP, 2);
  EXPECT_EQ(Sorted(s.DistinctCPBySig), (PortCounts{{80, 1}, {443, 1}}));
  EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{80, 1}, {443, 1}}));
  EXPECT_EQ(s.Pkts, 10u);
}

// A destination key sees a new source port with almost every flow: far more
// ports per bucket than the few a bucket keeps beside its totals. Their byte
// counts must follow the buckets like any other: summed across buckets,
// gone with a bucket that left the horizon or whose ring entry was reused.
TEST(Windows, ManySourcePortsAcrossBuckets) {
  Windows w(30s, 10s, 100);
  auto add = [&](Duration t, const char* src, uint16_t sport, uint64_t bytes) {
    w.Add(At(t), "asset:web", groups::kAssetMeta, Flow(src, "192.0.2.10", sport, 443, 5, bytes),
          SideDst);
  };
  // Bucket 0 s: ten ports from one source, port 40000 last and twice.
  for (uint16_t p = 40001; p < 40010; ++p) add(1s, "198.51.100.1", p, 100);
  add(2s, "198.51.100.1", 40000, 100);
  add(2s, "198.51.100.1", 40000, 5);
  // Bucket 10 s: two other ports, then the same source and port again.
  add(11s, "198.51.100.2", 50000, 9);
  add(11s, "198.51.100.2", 50001, 9);
  add(12s, "198.51.100.1", 40000, 7);
  KeyStats s = w.Snapshot(At(15s), "asset:web");
  EXPECT_EQ(s.BytesBySig.size(), 12u);
  EXPECT_EQ(s.BytesBySig.at(40000), 112u);
  EXPECT_EQ(s.BytesBySig.at(40009), 100u);
  EXPECT_EQ(s.BytesBySig.at(50000), 9u);
  EXPECT_EQ(s.DistinctCPBySig.at(40000), 1);
  // At 35 s the 0 s bucket is out of the horizon.
  s = w.Snapshot(At(35s), "asset:web");
  EXPECT_EQ(Sorted(s.BytesBySig), (PortBytes{{40000, 7}, {50000, 9}, {50001, 9}}));
  // At 31 s the 0 s bucket's ring entry is reused: its counts must not come
  // back, though port 40000 is seen there again.
  for (uint16_t p = 41000; p < 41004; ++p) add(31s, "198.51.100.3", p, 1);
  add(32s, "198.51.100.1", 40000, 3);
  s = w.Snapshot(At(32s), "asset:web");
  EXPECT_EQ(s.BytesBySig.at(40000), 10u);
  EXPECT_FALSE(s.BytesBySig.contains(40001));
  EXPECT_EQ(s.BytesBySig.size(), 7u);
  // Sums beyond 32 bits.
  add(33s, "198.51.100.1", 40000, uint64_t{5} << 31);
  add(34s, "198.51.100.1", 40000, uint64_t{5} << 31);
  EXPECT_EQ(w.Snapshot(At(34s), "asset:web").BytesBySig.at(40000), (uint64_t{5} << 32) + 10);
}

// A key tracks a bounded number of (counterpart, port) pairs: past the bound
// its flows still count in full, only their counterparts do not, and pairs
// already tracked go on counting; reused positions make room again.
TEST(Windows, PairBoundLimitsCounterpartsNotTraffic) {
  struct Row {
    const char* name;
    Side side;
    Duration horizon;
  };
  for (const Row& row :
       {Row{"destination key (spoofed flood)", SideDst, 30s},
        Row{"source key (scan)", SideSrc, 30s}, Row{"a ring of positions listed", SideDst, 700s}}) {
    SCOPED_TRACE(row.name);
    constexpr int kBound = 50;
    Windows w(row.horizon, 10s, 100, kBound);
    // Flow i: counterpart 10.1.x.y on signature port 20000 + i.
    auto add = [&](Duration t, int i, uint64_t bytes) {
      const std::string cp = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      const uint16_t port = uint16_t(20000 + i);
      FlowSample f = row.side == SideDst ? Flow(cp, "192.0.2.10", port, 80, 1, bytes)
                                         : Flow("192.0.2.10", cp, 80, port, 1, bytes);
      w.Add(At(t), "k", groups::kAssetMeta, f, row.side);
    };
    for (int i = 0; i < 400; ++i) add(1s, i, 60);
    add(2s, 7, 1000);  // a tracked pair again
    KeyStats s = w.Snapshot(At(5s), "k");
    EXPECT_EQ(s.Pkts, 401u);
    EXPECT_EQ(s.Bytes, 400u * 60 + 1000);
    EXPECT_EQ(s.DistinctCP, kBound);
    EXPECT_EQ(s.DistinctCPBySig.size(), size_t(kBound));
    EXPECT_EQ(s.DistinctCPBySig.at(20007), 1);
    // Every flow's bytes under its signature port, tracked or not.
    EXPECT_EQ(s.BytesBySig.size(), 400u);
    EXPECT_EQ(s.BytesBySig.at(20007), 1060u);
    EXPECT_EQ(s.BytesBySig.at(20399), 60u);
    uint64_t sum = 0;
    for (const auto& [port, bytes] : s.BytesBySig) sum += bytes;
    EXPECT_EQ(sum, s.Bytes);
    // The tracked pair goes on through the next buckets; once the first
    // bucket's position is reused (a horizon on), new pairs are tracked again.
    for (Duration t = 11s; t <= row.horizon + 1s; t += 10s) add(t, 7, 10);
    for (int i = 1000; i < 1020; ++i) add(row.horizon + 2s, i, 60);
    s = w.Snapshot(At(row.horizon + 3s), "k");
    EXPECT_EQ(s.DistinctCP, 21);
    EXPECT_EQ(s.DistinctCPBySig.at(21019), 1);
    EXPECT_EQ(s.BytesBySig.size(), 21u);
  }
}

// A bucket kept for an open round (a flow moved its key on before the round
// took it) leaves its pairs once the round has read it: they must not fill
// the pair bound until the position's next use.
TEST(Windows, PairBoundAfterABucketKeptForARound) {
  constexpr int kBound = 50;
  Windows w(30s, 10s, 100, kBound);
  auto add = [&](Duration t, int i) {
    const std::string cp = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    w.Add(At(t), "k", groups::kAssetMeta, Flow(cp, "192.0.2.10", uint16_t(20000 + i), 80, 1, 60),
          SideDst);
  };
  for (int i = 0; i < kBound; ++i) add(1s, i);
  add(11s, 0);  // every ring entry in use
  add(21s, 0);
  w.BeginSnapshots(At(29s));
  add(31s, 0);  // moves the key on; the round still includes its 0 s bucket
  w.ContinueSnapshots(10);
  ASSERT_EQ(w.TakeSnapshots().at(0).second.DistinctCP, kBound);
  for (int i = 1000; i < 1020; ++i) add(41s, i);
  const KeyStats s = w.Snapshot(At(43s), "k");
  EXPECT_EQ(s.DistinctCP, 21);
  EXPECT_EQ(s.Pkts, 22u);
}

TEST(Windows, ActiveKeys) {
  Windows w(60s, 10s, 100);
  w.Add(At(0s), "old", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  w.Add(At(30s), "new", kSingleMeta, Flow("10.0.0.2", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  struct Row {
    Duration now;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {30s, {"new", "old"}}, {60s, {"new", "old"}},  // lastSeen exactly at the cutoff
      {60s + 1ns, {"new"}},  {90s, {"new"}},        {91s, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.now.count());
    EXPECT_EQ(SortedKeys(w.ActiveKeys(At(r.now))), r.want);
  }
  EXPECT_EQ(w.Keys(), 2) << "silent keys stay until evicted";
  KeyStats s = w.Snapshot(At(200s), "old");
  EXPECT_EQ(s.Pkts, 0u);
  EXPECT_EQ(s.Kind, groups::Kind::kSingle) << "a silent key keeps its meta";
}

TEST(Windows, UnknownKeySnapshot) {
  Windows w(60s, 10s, 100);
  w.Add(At(0s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  KeyStats s = w.Snapshot(At(1s), "other");
  EXPECT_EQ(s.DistinctCP, 0);
  EXPECT_TRUE(s.DistinctCPBySig.empty());
  EXPECT_TRUE(s.BytesBySig.empty());
  EXPECT_TRUE(s.BytesBySvc.empty());
  EXPECT_EQ(s.TinyFlows, 0);
  EXPECT_EQ(s.Pkts, 0u);
  EXPECT_EQ(s.Bytes, 0u);
  EXPECT_EQ(s.Kind, groups::Kind::kNone);
  EXPECT_EQ(s.Source, groups::Source::kNone);
  EXPECT_FALSE(s.RepAddr.IsValid());
}

TEST(Windows, EvictionAtTheCap) {
  Windows w(60s, 10s, 3);
  auto add = [&](Duration t, const char* key) {
    w.Add(At(t), key, kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
    w.Flush();
  };
  add(3s, "a");
  add(1s, "b");  // earlier arrival time: b is the least recently seen
  add(5s, "c");
  EXPECT_EQ(w.Keys(), 3);
  add(6s, "a");  // existing key: never evicts
  add(7s, "c");
  EXPECT_EQ(w.Keys(), 3);
  EXPECT_EQ(w.Evicted(), 0u);
  add(8s, "d");
  EXPECT_EQ(w.Keys(), 3);
  EXPECT_EQ(w.Evicted(), 1u);
  EXPECT_EQ(SortedKeys(w.ActiveKeys(At(10s))), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(w.Snapshot(At(10s), "b").Pkts, 0u);
  add(9s, "b");  // comes back as a new key, evicting a (6 s)
  EXPECT_EQ(SortedKeys(w.ActiveKeys(At(10s))), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(w.Evicted(), 2u);
  EXPECT_EQ(w.Snapshot(At(10s), "b").Pkts, 1u) << "a returning key starts afresh";
}

TEST(Windows, CapOfZeroOrLessHoldsOneKey) {
  for (int64_t cap : {0, -1}) {
    SCOPED_TRACE(cap);
    Windows w(60s, 10s, cap);
    w.Add(At(1s), "a", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
    w.Flush();
    EXPECT_EQ(w.Keys(), 1);
    EXPECT_EQ(w.Evicted(), 0u);
    w.Add(At(2s), "a", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
    w.Flush();
    EXPECT_EQ(w.Evicted(), 0u);
    w.Add(At(3s), "b", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
    w.Flush();
    EXPECT_EQ(w.Keys(), 1);
    EXPECT_EQ(w.Evicted(), 1u);
    EXPECT_EQ(w.ActiveKeys(At(3s)), (std::vector<std::string>{"b"}));
  }
}

TEST(Windows, HorizonShorterThanABucket) {
  Windows w(5s, 10s, 10);
  w.Add(At(2s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  EXPECT_EQ(w.Snapshot(At(3s), "k").Pkts, 1u) << "bucket start 12:00:00 within [11:59:58, now]";
  EXPECT_EQ(w.Snapshot(At(6s), "k").Pkts, 0u) << "bucket start before the cutoff";
  w.Add(At(12s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 2, 1), SideSrc);
  EXPECT_EQ(w.Snapshot(At(12s), "k").Pkts, 2u) << "the one entry was reused";
  Windows zero(0s, 10s, 10);
  zero.Add(At(10s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  EXPECT_EQ(zero.Snapshot(At(10s), "k").Pkts, 1u);
  EXPECT_EQ(zero.Snapshot(At(11s), "k").Pkts, 0u);
  Windows noBucket(60s, 0s, 10);
  noBucket.Add(At(1s), "k", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  EXPECT_EQ(noBucket.Snapshot(At(1s), "k").Pkts, 1u);
}

TEST(Windows, QueuedFlowsAreSeenBySnapshotsAndCountedByFlush) {
  Windows w(60s, 10s, 2);
  for (int i = 0; i < 3; ++i) {
    w.Add(At(1s + i * 1s), "k" + std::to_string(i), kSingleMeta,
          Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  }
  // Snapshot and ActiveKeys see every flow added before them.
  EXPECT_EQ(w.Snapshot(At(5s), "k2").Pkts, 1u);
  EXPECT_EQ(w.Snapshot(At(5s), "k0").Pkts, 0u) << "evicted by k2";
  EXPECT_EQ(SortedKeys(w.ActiveKeys(At(5s))), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(w.Keys(), 2);
  EXPECT_EQ(w.Evicted(), 1u);
  // The counts trail by a few flows until Flush.
  w.Add(At(6s), "k3", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  w.Flush();
  EXPECT_EQ(w.Keys(), 2);
  EXPECT_EQ(w.Evicted(), 2u);
  for (int i = 0; i < 100; ++i) {
    w.Add(At(7s), "k4", kSingleMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1), SideSrc);
  }
  EXPECT_EQ(w.Evicted(), 3u) << "flows are applied after at most a few more adds";
  EXPECT_EQ(w.Snapshot(At(8s), "k4").Pkts, 100u);
}

TEST(Windows, LongKeysAndManyKeys) {
  Windows w(60s, 10s, 100000);
  const std::string longKey(300, 'g');
  w.Add(At(1s), longKey, groups::kEnrichmentMeta, Flow("10.0.0.1", "192.0.2.1", 1, 2, 1, 1),
        SideSrc);
  for (int i = 0; i < 5000; ++i) {
    w.Add(At(1s), "key-" + std::to_string(i), kSingleMeta,
          Flow("10.0.0.1", "192.0.2.1", 1, 2, uint64_t(i), 1), SideSrc);
  }
  w.Flush();
  EXPECT_EQ(w.Keys(), 5001);
  EXPECT_EQ(w.Snapshot(At(2s), longKey).Pkts, 1u);
  for (int i = 0; i < 5000; i += 97) {
    EXPECT_EQ(w.Snapshot(At(2s), "key-" + std::to_string(i)).Pkts, uint64_t(i));
  }
}

}  // namespace
}  // namespace velmora::window
