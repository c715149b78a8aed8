// Keying throughput: Key on IPv4 and IPv6 addresses against a 10,000-row group
// table of mixed prefix lengths and two customer prefixes. Items are keyings.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "groups/keyer.h"

namespace velmora::groups {
namespace {

// Measures keying of pre-generated addresses in three forms: into a reused buffer, as a returned
// value, and as a bare table lookup. The benchmarks share one fixture, built on first use from a
// fixed seed and only read afterwards, and choose its IPv4, IPv6 or mixed list by argument. They
// cycle through a list with an index mask, which needs a power-of-two length.
struct Fixture {
  std::unique_ptr<Keyer> keyer;
  std::vector<IpAddr> v4, v6, mixed;
};

IpAddr V6In(std::mt19937_64& rng, uint16_t g0, uint16_t g1) {
  uint8_t b[16] = {uint8_t(g0 >> 8), uint8_t(g0), uint8_t(g1 >> 8), uint8_t(g1)};
  // Customers cluster: a few thousand /48s, hosts inside them.
  uint32_t site = uint32_t(rng() % 4096);
  // The site number has 12 bits, so this byte stays within 0 to 15: site 0x123 under 2001:db8
  // gives 2001:db8:123::/48.
  b[4] = uint8_t(site >> 8);
  b[5] = uint8_t(site);
  for (int i = 6; i < 16; ++i) b[i] = uint8_t(rng());
  return IpAddr::V6(b);
}

IpAddr V4In(std::mt19937_64& rng, uint32_t base, int len) {
  // The random host bits are ORed in, so base must have its low 32 - len bits clear; len 8 keeps
  // 24 random bits.
  return IpAddr::V4(base | uint32_t(rng() & ((1ull << (32 - len)) - 1)));
}

const Fixture& GetFixture() {
  // Built before the first timed loop starts and never deleted, so references to it hold until
  // exit.
  static const Fixture* f = [] {
    auto* fx = new Fixture();
    std::mt19937_64 rng(42);
    std::vector<Row> rows;
    const int v4Lens[] = {16, 18, 20, 22, 23, 24, 26, 28, 30, 32};
    const int v6Lens[] = {40, 44, 46, 48, 52, 56, 60, 64};
    for (int i = 0; i < 5000; ++i) {
      int len = v4Lens[rng() % std::size(v4Lens)];
      IpAddr a = rng() % 2 ? V4In(rng, 0x0A000000, 8) : V4In(rng, 0x64400000, 10);
      rows.push_back(
          {"cust-" + std::to_string(i), {Prefix(a, len).Masked().ToString()}, i % 3 ? "" : "gold"});
    }
    for (int i = 0; i < 5000; ++i) {
      int len = v6Lens[rng() % std::size(v6Lens)];
      IpAddr a = V6In(rng, 0x2001, 0x0db8);
      // Masking clears the host bits, so rows may repeat a prefix: at /40 only 16 different ones
      // are possible.
      rows.push_back({"cust6-" + std::to_string(i), {Prefix(a, len).Masked().ToString()}, ""});
    }
    auto table = BuildTable("bench", rows);
    auto keyer = Keyer::New(56, {"2a02:cafe::/32", "2001:db8::/32"});
    if (!table || !keyer) std::abort();
    fx->keyer = std::move(*keyer);
    fx->keyer->SetTable(*table);
    // 65536 entries, so the benchmarks' mask is 0xFFFF and index 65536 wraps to 0.
    for (int i = 0; i < (1 << 16); ++i) {
      // IPv4: inside the row aggregates (hit or miss) and elsewhere.
      IpAddr a4 = rng() % 4 == 0   ? V4In(rng, 0xC6120000, 15)
                  : rng() % 2 == 0 ? V4In(rng, 0x0A000000, 8)
                                   : V4In(rng, 0x64400000, 10);
      // IPv6: customer space (rows or folds), the other customer prefix, outside.
      uint64_t r = rng() % 8;
      IpAddr a6 = r < 6    ? V6In(rng, 0x2001, 0x0db8)
                  : r == 6 ? V6In(rng, 0x2a02, 0xcafe)
                           : V6In(rng, 0x2a00, 0x1450);
      fx->v4.push_back(a4);
      fx->v6.push_back(a6);
      // Families strictly alternate, IPv6 at even indexes.
      fx->mixed.push_back(i % 2 ? a4 : a6);
    }
    return fx;
  }();
  return *f;
}

const std::vector<IpAddr>& Addrs(const Fixture& f, int which) {
  // Any value but 4 or 6, such as the registered 0, selects the mixed list.
  return which == 4 ? f.v4 : which == 6 ? f.v6 : f.mixed;
}

void BM_KeyBuf(benchmark::State& state) {
  const Fixture& f = GetFixture();
  const auto& addrs = Addrs(f, int(state.range(0)));
  KeyBuf buf;
  size_t i = 0;
  for (auto _ : state) {
    Meta m = f.keyer->Key(addrs[i++ & (addrs.size() - 1)], buf);
    benchmark::DoNotOptimize(m);
    // Exposes the buffer's bytes, so that writing the key is not optimized away.
    benchmark::DoNotOptimize(buf.view().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyBuf)->ArgName("family")->Arg(4)->Arg(6)->Arg(0);

void BM_KeyString(benchmark::State& state) {
  const Fixture& f = GetFixture();
  const auto& addrs = Addrs(f, int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.keyer->Key(addrs[i++ & (addrs.size() - 1)]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyString)->ArgName("family")->Arg(4)->Arg(6)->Arg(0);

void BM_TableLookup(benchmark::State& state) {
  const Fixture& f = GetFixture();
  // Fetched once, outside the loop, so that only Lookup is timed.
  auto table = f.keyer->Table();
  const auto& addrs = Addrs(f, int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Lookup(addrs[i++ & (addrs.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableLookup)->ArgName("family")->Arg(4)->Arg(6)->Arg(0);

}  // namespace
}  // namespace velmora::groups

BENCHMARK_MAIN();
