// libFuzzer target: DecodeMessage must turn any datagram (IPFIX or NetFlow
// v9, fixed- or variable-length templates, options records) into records or
// an error, without a crash, an out-of-bounds read or a hang. The decoder lives
// across inputs so templates learned from one input shape the decoding of the
// next, as with a real exporter; it is reset now and then to bound its map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ipfix/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmora::ipfix::Decoder;
  using velmora::ipfix::FlowRecord;
  static Decoder* decoder = new Decoder;
  static std::vector<FlowRecord> out;
  static size_t calls = 0;
  if (++calls % 10000 == 0) {
    delete decoder;
    decoder = new Decoder;
  }
  // The first byte picks one of two exporter names; the rest is the datagram.
  const char* sender = "edge-1";
  if (size > 0 && (data[0] & 1)) sender = "edge-2";
  std::span<const uint8_t> msg(data, size);
  if (size > 0) msg = msg.subspan(1);
  auto status = decoder->DecodeMessage(sender, msg, out);
  // Invariants: only the bad-set-length error comes with records, and every
  // record carries the sender and sane addresses.
  if (!status && !out.empty() && status.error().Message().rfind("bad set length ", 0) != 0) {
    std::abort();
  }
  for (const FlowRecord& r : out) {
    if (r.Sender.data() != sender) std::abort();
    if (r.SamplingRate == 0) std::abort();
    if (r.Src.IsValid() && r.Src.IsV4Mapped()) std::abort();
    if (r.Dst.IsValid() && r.Dst.IsV4Mapped()) std::abort();
  }
  return 0;
}
