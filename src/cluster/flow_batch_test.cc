#include "cluster/flow_batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/partition.h"

namespace velmora::cluster {
namespace {

IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

window::FlowSample Flow(std::string_view src, std::string_view dst) {
  window::FlowSample f;
  if (!src.empty()) f.Src = A(src);
  if (!dst.empty()) f.Dst = A(dst);
  return f;
}

bool Same(const KeyedFlow& a, const KeyedFlow& b) {
  const window::FlowSample &x = a.Flow, &y = b.Flow;
  return a.At == b.At && a.Key == b.Key && a.Meta == b.Meta && x.Src == y.Src && x.Dst == y.Dst &&
         x.SPort == y.SPort && x.DPort == y.DPort && x.Pkts == y.Pkts && x.Bytes == y.Bytes &&
         x.SamplingRate == y.SamplingRate && x.DurationMs == y.DurationMs;
}

// Whatever a flow holds comes back as it was: both families, unset and
// IPv4-mapped addresses, extreme counts and times before the base.
TEST(FlowBatch, RoundTrip) {
  const int64_t t0 = 1'714'564'800'000'000'000;
  std::vector<KeyedFlow> in;
  auto add = [&](int64_t at, std::string key, groups::Meta meta, window::FlowSample f) {
    static std::vector<std::string> keys;  // keeps the views alive
    keys.reserve(16);
    keys.push_back(std::move(key));
    in.push_back({at, keys.back(), meta, f});
  };
  window::FlowSample big = Flow("10.0.0.1", "2001:db8::1");
  big.SPort = 65535;
  big.DPort = 1;
  big.Pkts = UINT64_MAX;
  big.Bytes = UINT64_MAX - 1;
  big.SamplingRate = UINT32_MAX;
  big.DurationMs = UINT32_MAX;
  add(t0, "10.0.0.1", groups::kSingleMeta, big);
  add(t0 - 5'000'000'000, "2001:db8:12::/48", groups::kFoldMeta, Flow("2001:db8:12::7", ""));
  add(t0 + 1, "asset:web", groups::kAssetMeta, Flow("", "192.0.2.1"));
  window::FlowSample mapped;
  mapped.Src = *IpAddr::ParseRaw("::ffff:192.0.2.9");
  add(t0 + 2, std::string(300, 'k'), groups::kEnrichmentMeta, mapped);
  add(INT64_MIN, "", groups::Meta{}, Flow("", ""));

  FlowBatchWriter w(window::SideDst);
  for (const KeyedFlow& k : in) w.Add(k.At, k.Key, k.Meta, k.Flow);
  std::vector<KeyedFlow> out;
  ASSERT_TRUE(ReadFlowBatch(w.Bytes(), out).has_value());
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(Same(in[i], out[i])) << "flow " << i;
  EXPECT_EQ(FlowBatchSide(w.Bytes()).value(), window::SideDst);
  EXPECT_FALSE(out[3].Flow.Src.Is4());  // kept as the 16 bytes it was

  // Reset empties the batch for the next message.
  w.Reset();
  ASSERT_TRUE(ReadFlowBatch(w.Bytes(), out).has_value());
  EXPECT_TRUE(out.empty());
}

// A batch that is cut, padded, of another version or lying about its count is
// refused whole, never read past its end.
TEST(FlowBatch, RefusesWhatItCannotRead) {
  FlowBatchWriter w(window::SideSrc);
  for (int i = 0; i < 3; ++i)
    w.Add(1000 + i, "10.0.0.1", groups::kSingleMeta, Flow("10.0.0.1", "192.0.2.1"));
  const std::vector<uint8_t> good(w.Bytes().begin(), w.Bytes().end());
  struct Row {
    const char* name;
    std::vector<uint8_t> msg;
    std::string want;
  };
  auto with = [&](auto fn) {
    std::vector<uint8_t> m = good;
    fn(m);
    return m;
  };
  const Row rows[] = {
      {"empty", {}, "not a flow batch: bad flow batch"},
      {"wrong magic", with([](auto& m) { m[0] = 'X'; }), "not a flow batch: bad flow batch"},
      {"another version", with([](auto& m) { m[2] = 2; }),
       "version 2 (this reads 1): bad flow batch"},
      {"unknown side", with([](auto& m) { m[3] = 7; }), "side 7: bad flow batch"},
      {"cut in the last flow", with([](auto& m) { m.pop_back(); }), "flow 3 of 3: bad flow batch"},
      {"a byte after the last flow", with([](auto& m) { m.push_back(0); }),
       "1 bytes after the last flow: bad flow batch"},
      {"a count the message cannot hold", with([](auto& m) {
         m[4] = 0xFF;
         m[5] = 0xFF;
       }),
       "65535 flows in"},
      {"a count one too high", with([](auto& m) { m[4] = 4; }), "flow 4 of 4: bad flow batch"},
      {"an unknown address family", with([](auto& m) { m[16 + 1 + 1 + 1 + 8] = 0x45; }),
       "flow 1 of 3: bad flow batch"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<KeyedFlow> out;
    auto got = ReadFlowBatch(r.msg, out);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kBadFlowBatch));
    EXPECT_NE(got.error().Message().find(r.want), std::string::npos) << got.error().Message();
  }
}

// The partition of a key must never change: every node of a cluster, of any
// build, has to agree on it for the life of a stream.
TEST(Partition, StableAcrossBuilds) {
  EXPECT_EQ(StableKeyHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(StableKeyHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(StableKeyHash("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(PartitionOf("10.0.0.1", 1), 0u);
  EXPECT_EQ(PartitionOf("foobar", 64), uint32_t(0x85944171f73967e8ULL % 64));
  // Keys spread: 64 partitions over 6400 addresses, none empty or crowded.
  std::vector<int> n(64);
  for (int i = 0; i < 6400; ++i) {
    ++n[PartitionOf("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 64)];
  }
  for (int c : n) {
    EXPECT_GT(c, 50);
    EXPECT_LT(c, 150);
  }
}

}  // namespace
}  // namespace velmora::cluster
