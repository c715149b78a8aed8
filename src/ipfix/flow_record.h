// FlowRecord: one decoded flow.
//
// A plain, trivially copyable value made by the Decoder and copied (never
// shared) through the collector, the flow queue and the pipeline. Sender views
// the configured exporter name, which the Collector owns and keeps for its whole
// life (in the daemon: the whole process); a caller of Decoder::DecodeMessage
// must keep the name it passes alive as long as the records are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/ip.h"

namespace velmora::ipfix {

struct FlowRecord {
  // The configured name of the exporter (not its address).
  std::string_view Sender;
  // The Export Time of the message that carried the record.
  std::chrono::sys_seconds TS{};
  // Source and destination; unset when the template had no usable address.
  IpAddr Src;
  IpAddr Dst;
  uint8_t Proto = 0;
  uint16_t SPort = 0;
  uint16_t DPort = 0;
  uint64_t Pkts = 0;
  uint64_t Bytes = 0;
  // TCP control bits (low 8 bits); HasFlags tells whether the template carried them.
  uint8_t TCPFlags = 0;
  bool HasFlags = false;
  // One exported packet stands for this many: Pkts and Bytes are counted
  // multiplied by it. 1 for unsampled exports.
  uint32_t SamplingRate = 1;
  // How long the flow lasted by the exporter's own times (end minus start),
  // in milliseconds; 0 when the record carried no usable pair of times.
  uint32_t DurationMs = 0;

  friend bool operator==(const FlowRecord&, const FlowRecord&) = default;
};

static_assert(std::is_trivially_copyable_v<FlowRecord>);

}  // namespace velmora::ipfix
