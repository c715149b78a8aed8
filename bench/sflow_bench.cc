// sFlow decoding throughput: one datagram of 8 flow samples, as a switch
// sends them (an Ethernet frame header of 128 bytes per sample, with an
// extended switch record beside it), decoded again and again into a reused
// output vector; the same over 802.1Q and an MPLS label stack; and over
// IPv6 with an extension header. Items are samples.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sflow/decoder.h"
#include "sflow/packet_header.h"
#include "sflow/testing/datagram_builder.h"

namespace velmora::sflow {
namespace {

using namespace testing;  // NOLINT: the builder's helpers

constexpr size_t kSamples = 8;

enum class Shape { kIPv4, kVlanMpls, kIPv6Ext };

Bytes datagram(Shape shape) {
  std::vector<Bytes> samples;
  for (size_t i = 0; i < kSamples; ++i) {
    const std::string src = "10.0." + std::to_string(i) + ".1";
    const std::string src6 = "2001:db8::" + std::to_string(i + 1);
    Bytes packet;
    switch (shape) {
      case Shape::kIPv4:
        packet = Cat({Ethernet(0x0800), IPv4(6, src.c_str(), "198.51.100.7"),
                      Tcp(uint16_t(40000 + i), 443, 0x10)});
        break;
      case Shape::kVlanMpls:
        packet = Cat({Ethernet(0x8847, {{0x8100, 100}}), Mpls(2),
                      IPv4(17, src.c_str(), "198.51.100.7"), Udp(uint16_t(40000 + i), 53)});
        break;
      case Shape::kIPv6Ext:
        packet = Cat({Ethernet(0x86DD), IPv6(60, src6.c_str(), "2001:db8:9::9"), Extension(6),
                      Tcp(uint16_t(40000 + i), 443, 0x10)});
        break;
    }
    packet.resize(128, 0);  // agents send the first 128 bytes of the frame
    samples.push_back(
        FlowSample(1000, {RawHeader(kHeaderEthernet, 1500, packet), ExtendedSwitch()}, i % 2 == 1));
  }
  return Datagram(samples);
}

void run(benchmark::State& state, Shape shape) {
  const Bytes d = datagram(shape);
  std::vector<FlowRecord> out;
  const auto arrival = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (auto _ : state) {
    Report r = Decode("switch-1", arrival, d, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != kSamples) state.SkipWithError("a sample gave no record");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSamples));
}

void BM_DecodeIPv4(benchmark::State& state) { run(state, Shape::kIPv4); }
void BM_DecodeVlanMpls(benchmark::State& state) { run(state, Shape::kVlanMpls); }
void BM_DecodeIPv6Ext(benchmark::State& state) { run(state, Shape::kIPv6Ext); }
BENCHMARK(BM_DecodeIPv4);
BENCHMARK(BM_DecodeVlanMpls);
BENCHMARK(BM_DecodeIPv6Ext);

}  // namespace
}  // namespace velmora::sflow

BENCHMARK_MAIN();
