// DecodeMessage throughput: one datagram of 30 records with the eight fields
// of the usual IPv4 (or IPv6) template, decoded again and again into a reused
// output vector. Items are records.
#include <benchmark/benchmark.h>

#include <vector>

#include "ipfix/decoder.h"
#include "ipfix/testing/message_builder.h"

namespace velmora::ipfix {
namespace {

constexpr size_t kRecords = 30;

testing::Bytes datagram(bool v6) {
  std::vector<FlowRecord> flows(kRecords);
  uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  for (size_t i = 0; i < kRecords; ++i) {
    FlowRecord& f = flows[i];
    if (v6) {
      a6[15] = uint8_t(i);
      f.Src = IpAddr::V6(a6);
      a6[15] = uint8_t(200 + i);
      f.Dst = IpAddr::V6(a6);
    } else {
      f.Src = IpAddr::V4(0x0A000000 + uint32_t(i));
      f.Dst = IpAddr::V4(0xC6336400 + uint32_t(i));
    }
    f.Proto = 6;
    f.SPort = uint16_t(40000 + i);
    f.DPort = 443;
    f.TCPFlags = 0x12;
    f.Pkts = 10 + i;
    f.Bytes = 1500 * (10 + i);
  }
  const uint16_t id = v6 ? 257 : 256;
  return testing::MessageBuilder()
      .Templates({v6 ? testing::V6Template(id) : testing::V4Template(id)})
      .Records(id, flows)
      .Build();
}

void decode(benchmark::State& state, bool v6) {
  Decoder d;
  const testing::Bytes msg = datagram(v6);
  std::vector<FlowRecord> out;
  for (auto _ : state) {
    Status s = d.DecodeMessage("edge-1", msg, out);
    benchmark::DoNotOptimize(out.data());
    if (!s || out.size() != kRecords) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}

void BM_DecodeIPv4(benchmark::State& state) { decode(state, false); }
void BM_DecodeIPv6(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_DecodeIPv4);
BENCHMARK(BM_DecodeIPv6);

}  // namespace
}  // namespace velmora::ipfix

BENCHMARK_MAIN();
