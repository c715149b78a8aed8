// FlowSample: what the windows count of one flow, and Side: which of its
// addresses is the key's own.
//
// A plain, trivially copyable value that the caller fills from whatever
// decoded the flow (the pipeline from a flow record) and passes to
// Windows::Add, which copies what it keeps; nothing refers to it after the
// call. The side is passed along with it, so one sample serves both the
// source-keyed and the destination-keyed windows.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/ip.h"

namespace velmora::window {

struct FlowSample {
  // Source and destination; unset when the flow had no usable address.
  IpAddr Src;
  IpAddr Dst;
  uint16_t SPort = 0;
  uint16_t DPort = 0;
  // Packets and bytes as exported.
  uint64_t Pkts = 0;
  uint64_t Bytes = 0;
  // One exported packet stands for this many: packets and bytes are counted
  // multiplied by it. 1 for unsampled exports.
  uint32_t SamplingRate = 1;
  // How long the flow lasted, in milliseconds (0: unknown). A flow that
  // lasted longer than one bucket is spread over the buckets it ran through.
  uint32_t DurationMs = 0;
};

static_assert(std::is_trivially_copyable_v<FlowSample>);

// A tiny flow: at most two packets as exported (the flow count is not
// scaled by sampling).
inline bool IsTiny(const FlowSample& flow) { return flow.Pkts <= 2; }

// Which address of a flow is the key's own address.
enum Side : uint8_t {
  // Own address = source, counterpart = destination, signature port =
  // destination port.
  SideSrc = 0,
  // Own address = destination, counterpart = source, signature port = source
  // port; bytes are also counted per destination (service) port.
  SideDst = 1,
};

}  // namespace velmora::window
