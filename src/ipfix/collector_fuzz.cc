// libFuzzer target: the collector's handling of one datagram (allow-list,
// decoding, error counts, sampling rates, queueing) must neither crash nor
// break its invariants, whatever the datagram. The collector lives across
// inputs, as it does in the daemon, so templates and sampling announcements
// learned from one input shape the next; it is rebuilt now and then to bound
// its template map. No datagram is read from the socket: each input is
// handed in directly.
//
// The first byte picks the source: an exporter with a configured sampling
// rate, one without, or an unlisted address; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "ipfix/collector.h"

namespace {

using velmora::BoundedQueue;
using velmora::IpAddr;
using velmora::ipfix::Collector;
using velmora::ipfix::FlowRecord;
using velmora::ipfix::SenderEntry;

constexpr uint32_t kConfiguredRate = 250;

struct State {
  BoundedQueue<FlowRecord> queue{1 << 16};
  std::unique_ptr<Collector> collector;

  void rebuild() {
    collector.reset();
    static const std::vector<SenderEntry> senders = {{"127.0.0.1", "sampled", kConfiguredRate},
                                                     {"::1", "announcing", 0}};
    auto c = velmora::ipfix::NewCollector("127.0.0.1:0", senders, queue);
    if (!c) std::abort();
    collector = std::move(*c);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* st = [] {
    auto* s = new State;
    s->rebuild();
    return s;
  }();
  static size_t calls = 0;
  if (++calls % 10000 == 0) st->rebuild();
  if (size == 0) return 0;
  static const IpAddr sources[3] = {*IpAddr::Parse("127.0.0.1"), *IpAddr::Parse("::1"),
                                    *IpAddr::Parse("192.0.2.1")};
  const IpAddr& from = sources[data[0] % 3];
  const uint64_t droppedBefore = st->collector->Dropped();
  if (!st->collector->HandleForTesting(from, std::span<const uint8_t>(data + 1, size - 1))) {
    std::abort();  // nothing stops the handling: the queue is drained after each input
  }
  if ((data[0] % 3 == 2) != (st->collector->Dropped() == droppedBefore + 1)) std::abort();
  std::vector<FlowRecord> out;
  st->queue.TryDrain(out, 1 << 16);
  for (const FlowRecord& r : out) {
    if (r.SamplingRate == 0) std::abort();
    if (r.Sender == "sampled" && r.SamplingRate != kConfiguredRate) std::abort();
    if (r.Sender != "sampled" && r.Sender != "announcing") std::abort();
    if (r.Src.IsValid() && r.Src.IsV4Mapped()) std::abort();
    if (r.Dst.IsValid() && r.Dst.IsV4Mapped()) std::abort();
  }
  for (const Collector::SamplingRate& s : st->collector->SamplingRates()) {
    if (s.rate == 0 || (s.sender == "sampled" && s.rate != kConfiguredRate)) std::abort();
  }
  return 0;
}
