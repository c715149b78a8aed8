// Sliding-window throughput at the detection window's shape: 100,000 keys, a
// 300 s horizon of 10 s buckets, each key talking to 1 to 50 counterparts per
// bucket on a few ports. The store is filled for 30 buckets first, so the
// timed adds recycle buckets (steady state).
//
//   BM_Add       items = adds
//   BM_Snapshot  items = keys; one iteration is a full tick (ActiveKeys and a
//                snapshot of every active key)
//   BM_SnapshotActive  items = keys; one iteration is a full tick taken at
//                once through SnapshotActive
//   BM_BucketTurn  items = adds: every key's first flow of a new bucket, one
//                after the other (the wall clock moves all keys to their next
//                bucket at once, so these adds arrive as a burst)
//   BM_TickPause  items = keys; one iteration is a tick taken in slices of
//                `slice` keys between batches of 1,024 adds, as the pipeline
//                takes it. A tick's stretch is its longest single call
//                (BeginSnapshots or ContinueSnapshots) in processor time: the
//                longest the ingest thread stops taking flows for the tick.
//                stretch_ms is the median over the ticks, stretch_max_ms the
//                worst (on a shared machine it also carries page faults and
//                time stolen by the host)
//   BM_AddNewKeys  items = adds, each of a key the store does not hold: 1,000,000
//                distinct keys in turn through the 100,000-key cap, so every add
//                evicts the least recently seen key
//   BM_ColdStart  items = adds: a fresh store takes the first 2,000,000 flows
//                of 100,000 sources, each on its 8 usual peers, drawn at random
//                (a daemon started under full traffic: nearly every flow of the
//                first second is a new key or a new pair). One iteration per
//                process: a second store would reuse the memory the first one
//                faulted in. page_faults is the process's minor faults per add
//   BM_Churn     items = adds: 300,000 sources drawn at random through the
//                100,000-key cap (more active addresses than the cap: two flows
//                in three bring a key the store dropped, in no particular order)
//   BM_SpoofedFlood  items = adds: a flood from spoofed sources (a random
//                source address and port per flow, one SYN each) on one
//                destination key at `rate` flows per simulated second for 80
//                simulated seconds, in the attack window's shape (60 s of 10 s
//                buckets), the key's snapshot taken every 10 simulated seconds
//                as a tick would. Nearly every flow is a new (source, port)
//                pair of the key. batch_max_ms is the longest run of 1,024
//                adds and snapshot_max_ms the longest snapshot, in processor
//                time: the longest the ingest thread stops taking flows
// The counter bytes_per_key is the resident-set growth of filling the store,
// divided by the number of keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "window/windows.h"

namespace velmora::window {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxKeys = 100000;
constexpr auto kBucket = 10s;
constexpr auto kHorizon = 300s;

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Traffic {
  std::vector<std::string> keys;
  std::vector<IpAddr> own;
  std::vector<IpAddr> servers;  // counterpart pool
  // One flow, with everything inline so that the harness reads it
  // sequentially (the pipeline gets the addresses in the record and the key
  // text from the keyer's buffer).
  struct Op {
    char key[16];
    uint8_t keyLen;
    IpAddr own;
    IpAddr server;
    uint16_t port;
    uint16_t pkts;
    std::string_view keyText() const { return {key, keyLen}; }
    // Sets the fields of f this flow varies.
    void fill(FlowSample& f) const {
      f.Src = own;
      f.Dst = server;
      f.DPort = port;
      f.Pkts = pkts;
      f.Bytes = pkts * 700u;
    }
  };
  std::vector<Op> bucket;  // one bucket's flows, shuffled
};

struct State {
  Traffic traffic;
  std::unique_ptr<Windows> windows;
  Time now;
  size_t next = 0;  // position in traffic.bucket
  int64_t bucketStart = 0;
  double bytesPerKey = 0;
};

// The store for nkeys keys, filled once per process.
State& GetState(int nkeys) {
  static std::map<int, State*> states;
  State*& s = states[nkeys];
  if (s == nullptr)
    s = [nkeys] {
      auto* st = new State();
      Traffic& tr = st->traffic;
      std::mt19937_64 rng(1);
      for (int i = 0; i < 200000; ++i)
        tr.servers.push_back(IpAddr::V4(0x60000000u + uint32_t(rng() % 0x10000000)));
      const uint16_t services[] = {25, 53, 80, 443, 587, 993, 8080};
      for (uint32_t k = 0; k < uint32_t(nkeys); ++k) {
        IpAddr a = IpAddr::V4(0x0A000000u + k * 7);
        tr.own.push_back(a);
        tr.keys.push_back(a.ToString());
        int cps = 1 + int(rng() % 50);
        int nports = 1 + int(rng() % 3);
        uint16_t ports[3];
        for (int p = 0; p < nports; ++p) ports[p] = services[rng() % std::size(services)];
        for (int c = 0; c < cps; ++c) {
          Traffic::Op op{};
          std::memcpy(op.key, tr.keys[k].data(), tr.keys[k].size());
          op.keyLen = uint8_t(tr.keys[k].size());
          op.own = a;
          op.server = tr.servers[rng() % tr.servers.size()];
          op.port = ports[c % nports];
          op.pkts = uint16_t(1 + rng() % 20);
          tr.bucket.push_back(op);
        }
      }
      std::shuffle(tr.bucket.begin(), tr.bucket.end(), rng);

      const int64_t before = residentBytes();
      st->windows = NewWindows(kHorizon, kBucket, kMaxKeys);
      st->now = Time(std::chrono::seconds(1714564800));
      // Fill the whole ring: 30 buckets of traffic.
      FlowSample f;
      f.SPort = 40000;
      for (int b = 0; b < 30; ++b) {
        for (const Traffic::Op& op : tr.bucket) {
          op.fill(f);
          st->windows->Add(st->now, op.keyText(), groups::kSingleMeta, f, SideSrc);
          st->now += std::chrono::nanoseconds(kBucket) / int64_t(tr.bucket.size());
        }
      }
      st->bytesPerKey = double(residentBytes() - before) / nkeys;
      return st;
    }();
  return *s;
}

// Adds the next flow of the steady-state traffic, one bucket's flows spread
// evenly over the bucket.
class NextFlow {
 public:
  explicit NextFlow(State& s)
      : s_(s), step_(std::chrono::nanoseconds(kBucket) / int64_t(s.traffic.bucket.size())) {
    f_.SPort = 40000;
  }
  void add() {
    const Traffic::Op& op = s_.traffic.bucket[s_.next];
    if (++s_.next == s_.traffic.bucket.size()) s_.next = 0;
    op.fill(f_);
    s_.windows->Add(s_.now, op.keyText(), groups::kSingleMeta, f_, SideSrc);
    s_.now += step_;
  }

 private:
  State& s_;
  std::chrono::nanoseconds step_;
  FlowSample f_;
};

void BM_Add(benchmark::State& state) {
  State& s = GetState(int(state.range(0)));
  NextFlow flow(s);
  for (auto _ : state) flow.add();
  state.SetItemsProcessed(state.iterations());
  state.counters["keys"] = double(s.windows->Keys());
  state.counters["bytes_per_key"] = s.bytesPerKey;
}
// 100,000 keys is the goal's shape; 2,000 keys fit the caches and show the
// cost of the work itself.
BENCHMARK(BM_Add)->ArgName("keys")->Arg(100000)->Arg(2000)->MinTime(2);

// Every key's first flow of a new bucket, one after the other: at a bucket
// boundary the wall clock moves all keys to their next bucket within the
// first moments, so these adds come as a burst.
void BM_BucketTurn(benchmark::State& state) {
  State& s = GetState(int(state.range(0)));
  std::map<std::string_view, size_t> keyOf;
  for (size_t k = 0; k < s.traffic.keys.size(); ++k) keyOf[s.traffic.keys[k]] = k;
  std::vector<const Traffic::Op*> first(s.traffic.keys.size(), nullptr);
  std::vector<size_t> order;
  for (const Traffic::Op& op : s.traffic.bucket) {
    const size_t k = keyOf[op.keyText()];
    if (first[k] == nullptr) {
      first[k] = &op;
      order.push_back(k);
    }
  }
  FlowSample f;
  f.SPort = 40000;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t b = std::chrono::nanoseconds(kBucket).count();
    s.now = Time(std::chrono::nanoseconds((s.now.time_since_epoch().count() / b + 1) * b + 1000));
    state.ResumeTiming();
    for (size_t k : order) {
      const Traffic::Op& op = *first[k];
      op.fill(f);
      s.windows->Add(s.now, op.keyText(), groups::kSingleMeta, f, SideSrc);
    }
    s.windows->Flush();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(order.size()));
  state.counters["ns_per_turn"] =
      benchmark::Counter(double(state.iterations() * int64_t(order.size())),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BucketTurn)->ArgName("keys")->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Snapshot(benchmark::State& state) {
  State& s = GetState(int(state.range(0)));
  int64_t keys = 0;
  int64_t cps = 0;
  for (auto _ : state) {
    std::vector<groups::Key> active = s.windows->ActiveKeys(s.now);
    for (const groups::Key& k : active) {
      KeyStats st = s.windows->Snapshot(s.now, k);
      cps += st.DistinctCP;
      benchmark::DoNotOptimize(st);
    }
    keys += int64_t(active.size());
  }
  state.SetItemsProcessed(keys);
  state.counters["keys_per_tick"] = double(keys) / double(state.iterations());
  state.counters["ns_per_key"] =
      benchmark::Counter(double(keys), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["avg_distinct_cp"] = double(cps) / double(std::max<int64_t>(1, keys));
}
BENCHMARK(BM_Snapshot)->ArgName("keys")->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SnapshotActive(benchmark::State& state) {
  State& s = GetState(int(state.range(0)));
  int64_t keys = 0;
  for (auto _ : state) {
    std::vector<KeyedStats> snaps = s.windows->SnapshotActive(s.now);
    keys += int64_t(snaps.size());
    benchmark::DoNotOptimize(snaps);
  }
  state.SetItemsProcessed(keys);
  state.counters["keys_per_tick"] = double(keys) / double(state.iterations());
  state.counters["ns_per_key"] =
      benchmark::Counter(double(keys), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SnapshotActive)
    ->ArgName("keys")
    ->Arg(100000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// The processor time of the calling thread: unlike wall time it does not
// count the moments other processes of a busy machine take the core.
std::chrono::nanoseconds threadTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_TickPause(benchmark::State& state) {
  State& s = GetState(int(state.range(0)));
  const size_t slice = size_t(state.range(1));
  NextFlow flow(s);
  int64_t keys = 0;
  std::vector<double> longest;  // per tick, ms
  for (auto _ : state) {
    std::chrono::nanoseconds tickLongest{};
    auto timed = [&tickLongest](auto&& call) {
      const std::chrono::nanoseconds t0 = threadTime();
      call();
      tickLongest = std::max(tickLongest, threadTime() - t0);
    };
    timed([&] { s.windows->BeginSnapshots(s.now); });
    bool done = false;
    while (!done) {
      state.PauseTiming();
      for (int i = 0; i < 1024; ++i) flow.add();
      state.ResumeTiming();
      timed([&] { done = s.windows->ContinueSnapshots(slice); });
    }
    std::vector<KeyedStats> snaps = s.windows->TakeSnapshots();
    keys += int64_t(snaps.size());
    longest.push_back(std::chrono::duration<double, std::milli>(tickLongest).count());
  }
  std::sort(longest.begin(), longest.end());
  state.SetItemsProcessed(keys);
  state.counters["keys_per_tick"] = double(keys) / double(state.iterations());
  state.counters["stretch_ms"] = longest[longest.size() / 2];
  state.counters["stretch_max_ms"] = longest.back();
}
BENCHMARK(BM_TickPause)
    ->ArgNames({"keys", "slice"})
    ->Args({100000, 512})
    ->Args({100000, 4096})
    ->Args({10000, 512})
    ->Args({10000, 4096})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_AddNewKeys(benchmark::State& state) {
  constexpr uint32_t kDistinct = 1000000;
  struct Op {
    char key[16];
    uint8_t keyLen;
    IpAddr own;
    IpAddr server;
  };
  static const std::vector<Op> ops = [] {
    std::vector<Op> v(kDistinct);
    std::mt19937_64 rng(2);
    for (uint32_t i = 0; i < kDistinct; ++i) {
      Op& op = v[i];
      op.own = IpAddr::V4(0x0A000000u + i * 13);
      const std::string text = op.own.ToString();
      std::memcpy(op.key, text.data(), text.size());
      op.keyLen = uint8_t(text.size());
      op.server = IpAddr::V4(0x60000000u + uint32_t(rng() % 0x10000000));
    }
    return v;
  }();
  const int cap = int(state.range(0));
  std::unique_ptr<Windows> w = NewWindows(kHorizon, kBucket, cap);
  Time now(std::chrono::seconds(1714564800));
  const auto step = std::chrono::nanoseconds(1000);  // 1 M new keys per second
  FlowSample f;
  f.SPort = 40000;
  f.DPort = 443;
  f.Pkts = 3;
  f.Bytes = 2100;
  size_t next = 0;
  // Fill to the cap first, so that every timed add evicts.
  for (int i = 0; i < cap; ++i) {
    const Op& op = ops[next++];
    f.Src = op.own;
    f.Dst = op.server;
    w->Add(now, {op.key, op.keyLen}, groups::kSingleMeta, f, SideSrc);
    now += step;
  }
  const uint64_t evictedBefore = w->Evicted();
  for (auto _ : state) {
    const Op& op = ops[next];
    if (++next == ops.size()) next = 0;
    f.Src = op.own;
    f.Dst = op.server;
    w->Add(now, {op.key, op.keyLen}, groups::kSingleMeta, f, SideSrc);
    now += step;
  }
  w->Flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["keys"] = double(w->Keys());
  state.counters["evicted_per_add"] =
      double(w->Evicted() - evictedBefore) / double(std::max<int64_t>(1, state.iterations()));
}
// The cap of the detection windows; a cap of 2,000 fits the caches and shows
// the cost of the work itself.
BENCHMARK(BM_AddNewKeys)->ArgName("cap")->Arg(kMaxKeys)->Arg(2000)->Iterations(1000000);

long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Flows of `sources` sources, each on its `peers` usual peers, drawn at random.
struct RandomFlow {
  char key[16];
  uint8_t keyLen;
  IpAddr own;
  IpAddr server;
  uint16_t port;
};
std::vector<RandomFlow> randomFlows(uint32_t sources, uint32_t peers, size_t n, uint64_t seed) {
  std::vector<RandomFlow> v(n);
  std::mt19937_64 rng(seed);
  const uint16_t services[] = {443, 443, 443, 80, 53, 123, 993, 8080};
  for (RandomFlow& op : v) {
    const uint32_t src = uint32_t(rng() % sources);
    const uint32_t peer = src * peers + uint32_t(rng() % peers);
    op.own = IpAddr::V4(0x0A000000u + src * 7);
    const std::string text = op.own.ToString();
    std::memcpy(op.key, text.data(), text.size());
    op.keyLen = uint8_t(text.size());
    op.server = IpAddr::V4(0x60000000u + (peer * 2654435761u) % 0x10000000u);
    op.port = services[peer % std::size(services)];
  }
  return v;
}

// Adds the flows to w, 1.5 M per second from now on.
void addFlows(Windows& w, const std::vector<RandomFlow>& flows, Time& now) {
  const auto step = std::chrono::nanoseconds(666);
  FlowSample f;
  f.SPort = 40000;
  f.Pkts = 3;
  f.Bytes = 2100;
  for (const RandomFlow& op : flows) {
    f.Src = op.own;
    f.Dst = op.server;
    f.DPort = op.port;
    w.Add(now, {op.key, op.keyLen}, groups::kSingleMeta, f, SideSrc);
    now += step;
  }
}

void BM_ColdStart(benchmark::State& state) {
  constexpr size_t kFlows = 2000000;
  static const std::vector<RandomFlow> flows = randomFlows(100000, 8, kFlows, 3);
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Windows> w = NewWindows(kHorizon, kBucket, kMaxKeys);
    Time now(std::chrono::seconds(1714564800));
    const long faultsBefore = minorFaults();
    state.ResumeTiming();
    addFlows(*w, flows, now);
    w->Flush();
    state.PauseTiming();
    faults += minorFaults() - faultsBefore;
    w.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kFlows));
  state.counters["page_faults"] =
      double(faults) / double(std::max<int64_t>(1, state.iterations() * int64_t(kFlows)));
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Churn(benchmark::State& state) {
  constexpr size_t kFlows = 2000000;
  static const std::vector<RandomFlow> flows = randomFlows(300000, 8, kFlows, 4);
  std::unique_ptr<Windows> w = NewWindows(kHorizon, kBucket, kMaxKeys);
  Time now(std::chrono::seconds(1714564800));
  addFlows(*w, flows, now);  // the store full, its order shuffled
  w->Flush();
  const uint64_t evictedBefore = w->Evicted();
  for (auto _ : state) addFlows(*w, flows, now);
  w->Flush();
  state.SetItemsProcessed(int64_t(state.iterations() * kFlows));
  state.counters["evicted_per_add"] =
      double(w->Evicted() - evictedBefore) /
      double(std::max<int64_t>(1, state.iterations() * int64_t(kFlows)));
}
BENCHMARK(BM_Churn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ordinary client traffic of `keys` sources for `seconds` simulated seconds at
// 1 M flows per simulated second: each source on its 8 usual peers, each peer
// with its own service port (the generator's clients scenario), sources drawn
// at random. The store's cap is the number of keys.
struct ClientFlows {
  struct Source {
    char key[16];
    uint8_t keyLen;
    IpAddr own;
  };
  std::vector<Source> sources;
  uint64_t state = 5;

  explicit ClientFlows(uint32_t keys) : sources(keys) {
    for (uint32_t i = 0; i < keys; ++i) {
      Source& s = sources[i];
      s.own = IpAddr::V4(0x0A000000u + i * 7);
      const std::string text = s.own.ToString();
      std::memcpy(s.key, text.data(), text.size());
      s.keyLen = uint8_t(text.size());
    }
  }
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Adds n flows from now on, 1 M per simulated second. On SideDst the
  // sources are the flows' destinations (servers, each reached by its 8 usual
  // clients), as the attack axis keys them.
  void add(Windows& w, size_t n, Time& now, Side side = SideSrc) {
    static constexpr uint16_t kPorts[] = {443, 443, 443, 443, 80, 80, 53, 53, 123, 993, 8080, 587};
    FlowSample f;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = next();
      const Source& s = sources[r % sources.size()];
      const uint64_t peer = (r % sources.size()) * 8 + (r >> 40) % 8;
      const uint64_t h = peer * 0x9E3779B97F4A7C15ull;
      f.Src = s.own;
      f.Dst = IpAddr::V4(0x60000000u + uint32_t(h >> 36));
      f.SPort = uint16_t(32768 + (h >> 20) % 28000);
      f.DPort = kPorts[(h >> 8) % std::size(kPorts)];
      if (side == SideDst) std::swap(f.Src, f.Dst);
      f.Pkts = 1 + (r >> 32) % 40;
      f.Bytes = f.Pkts * 700;
      w.Add(now, {s.key, s.keyLen}, groups::kSingleMeta, f, side);
      now += std::chrono::microseconds(1);
    }
  }
};

//   BM_KeyMemory  one iteration fills a fresh store with `keys` sources of
//                client traffic for `seconds` simulated seconds (dst:1, keys
//                of destinations in the attack window's shape), then takes a
//                round of snapshots. bytes_per_key is the resident-set growth
//                of the fill per key, snapshot_bytes_per_key that of the
//                round's snapshots while they are held. Run each shape in a
//                process of its own (--benchmark_filter): the memory per
//                active key is the growth between two shapes' totals.
void BM_KeyMemory(benchmark::State& state) {
  const auto keys = uint32_t(state.range(0));
  const int64_t seconds = state.range(1);
  const Side side = state.range(2) != 0 ? SideDst : SideSrc;
  ClientFlows flows(keys);
  double stateBytes = 0, snapBytes = 0, total = 0;
  for (auto _ : state) {
    const int64_t before = residentBytes();
    // The attack axis's windows are 60 s long.
    std::unique_ptr<Windows> w = NewWindows(side == SideDst ? 60s : kHorizon, kBucket, keys);
    Time now(std::chrono::seconds(1714564800));
    flows.add(*w, size_t(seconds) * 1000000, now, side);
    w->Flush();
    const int64_t filled = residentBytes();
    std::vector<KeyedStats> snaps = w->SnapshotActive(now);
    const int64_t snapped = residentBytes();
    benchmark::DoNotOptimize(snaps);
    stateBytes = double(filled - before);
    snapBytes = double(snapped - filled);
    total = double(snapped - before);
    state.counters["keys_held"] = double(w->Keys());
  }
  state.counters["bytes_per_key"] = stateBytes / keys;
  state.counters["snapshot_bytes_per_key"] = snapBytes / keys;
  state.counters["total_mib"] = total / double(1 << 20);
}
BENCHMARK(BM_KeyMemory)
    ->ArgNames({"keys", "seconds", "dst"})
    ->ArgsProduct({{10000, 1000000}, {20, 60}, {0, 1}})
    ->Args({10000, 300, 0})  // a whole detection window; a million keys would take minutes
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

//   BM_TickPauseClients  BM_TickPause over `keys` sources of client traffic
//                (ClientFlows, the store filled for 30 simulated seconds):
//                a tick taken in slices of `slice` keys between batches of
//                1,024 adds, 1 M adds per simulated second.
void BM_TickPauseClients(benchmark::State& state) {
  const auto keys = uint32_t(state.range(0));
  const size_t slice = size_t(state.range(1));
  ClientFlows flows(keys);
  std::unique_ptr<Windows> w = NewWindows(kHorizon, kBucket, keys);
  Time now(std::chrono::seconds(1714564800));
  flows.add(*w, 30 * 1000000, now);
  int64_t taken = 0;
  std::vector<double> longest;  // per tick, ms
  for (auto _ : state) {
    std::chrono::nanoseconds tickLongest{};
    auto timed = [&tickLongest](auto&& call) {
      const std::chrono::nanoseconds t0 = threadTime();
      call();
      tickLongest = std::max(tickLongest, threadTime() - t0);
    };
    timed([&] { w->BeginSnapshots(now); });
    bool done = false;
    while (!done) {
      state.PauseTiming();
      flows.add(*w, 1024, now);
      state.ResumeTiming();
      timed([&] { done = w->ContinueSnapshots(slice); });
    }
    std::vector<KeyedStats> snaps;
    timed([&] { snaps = w->TakeSnapshots(); });
    taken += int64_t(snaps.size());
    state.PauseTiming();
    snaps = {};  // freed on the tick task in the daemon
    state.ResumeTiming();
    longest.push_back(std::chrono::duration<double, std::milli>(tickLongest).count());
  }
  std::sort(longest.begin(), longest.end());
  state.SetItemsProcessed(taken);
  state.counters["keys_per_tick"] = double(taken) / double(state.iterations());
  state.counters["stretch_ms"] = longest[longest.size() / 2];
  state.counters["stretch_max_ms"] = longest.back();
}
BENCHMARK(BM_TickPauseClients)
    ->ArgNames({"keys", "slice"})
    ->Args({1000000, 512})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_SpoofedFlood(benchmark::State& state) {
  const int64_t rate = state.range(0);
  constexpr int64_t kSeconds = 80;
  constexpr size_t kBatch = 1024;
  const std::string key = "asset:web";
  std::mt19937_64 rng(5);
  FlowSample f;
  f.Dst = IpAddr::V4(0xCB00710Au);  // 203.0.113.10
  f.DPort = 80;
  f.Pkts = 1;
  f.Bytes = 60;
  double batchMax = 0, snapMax = 0;
  int64_t distinct = 0;
  for (auto _ : state) {
    std::unique_ptr<Windows> w = NewWindows(60s, kBucket, 50000);
    Time now(std::chrono::seconds(1714564800));
    const std::chrono::nanoseconds step = std::chrono::nanoseconds(1s) / rate;
    for (int64_t s = 0; s < kSeconds; ++s) {
      for (int64_t i = 0; i < rate; i += kBatch) {
        const auto t0 = threadTime();
        for (int64_t j = i; j < std::min<int64_t>(rate, i + int64_t(kBatch)); ++j) {
          const uint64_t r = rng();
          f.Src = IpAddr::V4(uint32_t(r));
          f.SPort = uint16_t(1024 + (r >> 32) % 64512);
          w->Add(now, key, groups::kSingleMeta, f, SideDst);
          now += step;
        }
        batchMax = std::max(batchMax,
                            std::chrono::duration<double, std::milli>(threadTime() - t0).count());
      }
      if (s % 10 == 9) {
        const auto t0 = threadTime();
        distinct = w->Snapshot(now, key).DistinctCP;
        snapMax =
            std::max(snapMax, std::chrono::duration<double, std::milli>(threadTime() - t0).count());
      }
    }
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rate * kSeconds);
  state.counters["batch_max_ms"] = batchMax;
  state.counters["snapshot_max_ms"] = snapMax;
  state.counters["distinct_cp"] = double(distinct);
}
BENCHMARK(BM_SpoofedFlood)
    ->ArgName("rate")
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velmora::window

BENCHMARK_MAIN();
