// libFuzzer target: Decode must turn any datagram into records and counted
// faults, without a crash, an out-of-bounds read or a hang, and every record
// it gives must be sane.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sflow/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmora::sflow::FlowRecord;
  static std::vector<FlowRecord> out;
  static const char* sender = "switch-1";
  const std::chrono::sys_seconds arrival{std::chrono::seconds(1'700'000'000)};
  const velmora::sflow::Report r =
      velmora::sflow::Decode(sender, arrival, std::span<const uint8_t>(data, size), out);
  // Invariants: no record without a header, at most one record per flow
  // sample, and every record carries the sender, the arrival time, one packet,
  // a rate and two addresses.
  if (!r.headerRead && !out.empty()) std::abort();
  if (out.size() != 0 && out.size() > r.flowSamples) std::abort();
  for (const FlowRecord& f : out) {
    if (f.Sender.data() != sender || f.TS != arrival) std::abort();
    if (f.Pkts != 1 || f.SamplingRate == 0) std::abort();
    // (An IPv4-mapped IPv6 address is folded to IPv4, as everywhere, so the
    // two families may differ.)
    if (!f.Src.IsValid() || !f.Dst.IsValid()) std::abort();
    if (f.Src.IsV4Mapped() || f.Dst.IsV4Mapped()) std::abort();
  }
  return 0;
}
