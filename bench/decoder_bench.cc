// DecodeMessage throughput: one datagram of 30 records with the eight fields
// of the usual IPv4 (or IPv6) template, decoded again and again into a reused
// output vector; the same records in a NetFlow v9 packet, and in an IPFIX
// template that adds two variable-length fields (an interface name and an
// application name, as routers export them). Items are records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ipfix/decoder.h"
#include "ipfix/testing/message_builder.h"

namespace velmora::ipfix {
namespace {

constexpr size_t kRecords = 30;

std::vector<FlowRecord> flows(bool v6) {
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
  return flows;
}

testing::Bytes datagram(bool v6) {
  const uint16_t id = v6 ? 257 : 256;
  return testing::MessageBuilder()
      .Templates({v6 ? testing::V6Template(id) : testing::V4Template(id)})
      .Records(id, flows(v6))
      .Build();
}

testing::Bytes v9Datagram() {
  return testing::V9Builder()
      .Templates({testing::V4Template(256)})
      .Records(256, flows(false))
      .Build();
}

// The IPv4 template with interfaceName (82) and applicationName (96) as
// variable-length fields between the ports and the counters.
testing::Bytes variableDatagram() {
  testing::Template t = {
      300,
      {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {82, 65535}, {4, 1}, {6, 1}, {96, 65535}, {2, 8}, {1, 8}}};
  testing::Bytes body;
  const std::string ifName = "xe-0/1/2.100";
  const std::string app = "https";
  for (const FlowRecord& f : flows(false)) {
    testing::PutAddr(body, f.Src);
    testing::PutAddr(body, f.Dst);
    testing::PutUint(body, f.SPort, 2);
    testing::PutUint(body, f.DPort, 2);
    testing::PutVariable(body, testing::Bytes(ifName.begin(), ifName.end()));
    testing::PutUint(body, f.Proto, 1);
    testing::PutUint(body, f.TCPFlags, 1);
    testing::PutVariable(body, testing::Bytes(app.begin(), app.end()));
    testing::PutUint(body, f.Pkts, 8);
    testing::PutUint(body, f.Bytes, 8);
  }
  return testing::MessageBuilder().Templates({t}).Set(300, body).Build();
}

void decode(benchmark::State& state, const testing::Bytes& msg) {
  Decoder d;
  std::vector<FlowRecord> out;
  for (auto _ : state) {
    Status s = d.DecodeMessage("edge-1", msg, out);
    benchmark::DoNotOptimize(out.data());
    if (!s || out.size() != kRecords) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}

void BM_DecodeIPv4(benchmark::State& state) { decode(state, datagram(false)); }
void BM_DecodeIPv6(benchmark::State& state) { decode(state, datagram(true)); }
void BM_DecodeNetflowV9(benchmark::State& state) { decode(state, v9Datagram()); }
void BM_DecodeVariableLength(benchmark::State& state) { decode(state, variableDatagram()); }
BENCHMARK(BM_DecodeIPv4);
BENCHMARK(BM_DecodeIPv6);
BENCHMARK(BM_DecodeNetflowV9);
BENCHMARK(BM_DecodeVariableLength);

}  // namespace
}  // namespace velmora::ipfix

BENCHMARK_MAIN();
