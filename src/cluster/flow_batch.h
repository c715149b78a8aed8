// FlowBatch: keyed flows packed into one stream message, and read back.
//
// In a cluster an intake node decodes and keys flow records as a single
// daemon does, and hands each keyed flow for one axis to the analyzer that
// owns its key through a message stream. FlowBatchWriter packs flows of one
// axis into a batch (one message, hundreds of flows); ReadFlowBatch gives
// them back in order, exactly as they were added.
//
// Encoding, version 1 (integers little endian unless noted; varints are
// LEB128, signed ones zigzag):
//   header  "VF", version (1 byte), side (1 byte: 0 source-keyed, 1
//           destination-keyed), flow count (4 bytes), base time (8 bytes,
//           nanoseconds since the epoch: the first flow's arrival)
//   flow    arrival minus base time (signed varint), meta (1 byte: kind in
//           the low 3 bits, source above), key length (varint) and key bytes,
//           address families (1 byte: source in the low nibble, destination
//           in the high one; 0 unset, 4 or 6), the addresses (0, 4 or 16
//           bytes each), source and destination port (2 bytes each, network
//           order), packets, bytes, sampling rate, duration in ms (varints)
// A reader refuses another version, a side other than 0 or 1, a count the
// message cannot hold, and any flow that runs past the end or past its
// field's range; such a batch is refused whole (kBadFlowBatch), since a
// message is stored and acknowledged whole.
//
// A writer is used by one thread; ReadFlowBatch is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "groups/key.h"
#include "window/flow_sample.h"

namespace velmora::cluster {

// A batch that cannot be read.
inline constexpr Sentinel kBadFlowBatch{"bad flow batch"};

inline constexpr uint8_t kFlowBatchVersion = 1;

// One flow of a batch as read; key views the message.
struct KeyedFlow {
  int64_t At = 0;  // arrival, nanoseconds since the epoch
  std::string_view Key;
  groups::Meta Meta;
  window::FlowSample Flow;
};

class FlowBatchWriter {
 public:
  explicit FlowBatchWriter(window::Side side);

  // Appends one flow. Keys longer than 65535 bytes are not produced by the
  // keyer and are cut to that length.
  void Add(int64_t at, std::string_view key, groups::Meta meta, const window::FlowSample& flow);

  uint32_t Count() const { return count_; }
  // The encoded size so far.
  size_t Size() const { return buf_.size(); }
  // The message: valid until the next Add or Reset.
  std::span<const uint8_t> Bytes();
  // Empties the batch, keeping its capacity.
  void Reset();

 private:
  window::Side side_;
  uint32_t count_ = 0;
  int64_t base_ = 0;
  std::vector<uint8_t> buf_;
};

// The side a batch was written for, from its header.
Result<window::Side> FlowBatchSide(std::span<const uint8_t> msg);

// The number of flows in a batch, from its header; 0 when msg is not a batch
// this version reads.
uint32_t FlowBatchCount(std::span<const uint8_t> msg);

// Reads every flow of msg into out (replaced), keys viewing msg.
Status ReadFlowBatch(std::span<const uint8_t> msg, std::vector<KeyedFlow>& out);

}  // namespace velmora::cluster
