// SequenceTracker: loss, reordering and restarts of flow export streams, told
// from the sequence numbers (and uptimes) in their datagram headers.
//
// A stream is one exporter's numbering: an IPFIX observation domain, a
// NetFlow v9 source id, an sFlow agent and sub-agent, each within one sender
// (and, where the protocol ties a numbering to a transport session, one source
// port). Its sequence counts records (IPFIX) or datagrams (NetFlow v9, sFlow):
// the unit. A datagram is judged in two steps around its decoding: Observe
// (from the header alone) tells whether the exporter restarted, so the caller
// can drop what it learned from the old run before decoding the new one;
// Carried (with the units the datagram held) moves the stream on.
//
//   - In order: the sequence is the one expected.
//   - Gap: the sequence is ahead; the units in between are pending. Pending
//     units that a late datagram brings are fill-ins (Reordered); those still
//     missing once the stream has moved kFillWindow datagrams past the gap
//     (or more than kGaps gaps are open) are lost (Lost).
//   - Late: the sequence is behind, but not behind the start of the datagram
//     kWindow datagrams ago; it fills a pending gap, or is a duplicate (or came
//     after its gap was counted) and is ignored.
//   - Restart: the sequence is further behind than that, or the uptime went
//     back by more than kUptimeSlack (uptimes compare modulo 2^32 ms, so a
//     wrap after 49.7 days is no restart). Not loss; the stream starts afresh.
//   - Resync: the previous datagram's unit count was unknown (an IPFIX data
//     set whose template was not known); the stream starts afresh at this one.
// A stream is recognised as restarted by its sequence once it has sent more
// than kWindow datagrams (by its uptime at once).
//
// Thread-safety: Observe and Carried are called by one thread (the collector's
// reader), without locks; no heap allocation happens except for a stream's first
// datagram. The counts (Lost, Reordered, Restarts) are atomics, safe to read
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "base/ip.h"

namespace velmora::ipfix {

// What a stream's sequence numbers count.
enum class SeqUnit : uint8_t { kRecords, kDatagrams };
inline constexpr size_t kSeqUnits = 2;
// "records" or "datagrams".
std::string_view SeqUnitName(SeqUnit u);

// One stream of one sender.
struct StreamKey {
  uint32_t sender = 0;  // the sender's row (the caller's numbering of sender names)
  uint32_t domain = 0;  // observation domain, v9 source id, or sFlow sub-agent id
  uint16_t port = 0;    // the exporter's source port where it scopes the numbering, else 0
  IpAddr agent{};       // the sFlow agent address; unset for IPFIX and v9

  friend bool operator==(const StreamKey&, const StreamKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StreamKey& k) {
    return H::combine(std::move(h), k.sender, k.domain, k.port, k.agent);
  }
};

class SequenceTracker {
 public:
  // The datagrams a gap stays open for fill-ins (kFillWindow), and a late
  // datagram may be behind without being taken for a restart (kWindow); the
  // gaps open at once per stream (kGaps).
  static constexpr uint32_t kFillWindow = 16;
  static constexpr uint32_t kWindow = 32;
  static constexpr uint32_t kGaps = 8;
  static constexpr int64_t kUptimeSlackMs = 5000;
  // Streams are forgotten all at once when there would be more than this
  // many (exporters that change their source port for every session).
  static constexpr size_t kMaxStreams = 65536;

  enum class Verdict : uint8_t { kFirst, kInOrder, kGap, kLate, kRestart, kResync };

  // The judgement of one datagram, to be handed to Carried.
  struct Step {
    Verdict verdict = Verdict::kFirst;
    uint32_t seq = 0;
    std::optional<uint32_t> uptimeMs;
    void* stream = nullptr;  // the tracker's own
  };

  // senders: how many sender rows the counts keep.
  explicit SequenceTracker(size_t senders);
  SequenceTracker(const SequenceTracker&) = delete;
  SequenceTracker& operator=(const SequenceTracker&) = delete;

  // Judges a datagram of stream key with this sequence number (and uptime in
  // milliseconds, where the header has one) before it is decoded.
  // key.sender must be below the constructor's senders.
  Step Observe(const StreamKey& key, SeqUnit unit, uint32_t seq,
               std::optional<uint32_t> uptimeMs = std::nullopt);
  // Moves the stream on after the datagram of step was decoded: units is
  // what it held (records or 1 datagram), nothing when unknown. Call once per
  // Observe, before the next Observe.
  void Carried(const Step& step, std::optional<uint32_t> units);

  // Units counted lost, units that came late into a gap, and restarts seen,
  // for one sender row.
  uint64_t Lost(size_t sender, SeqUnit u) const {
    return lost_[sender * kSeqUnits + size_t(u)].load(std::memory_order_relaxed);
  }
  uint64_t Reordered(size_t sender, SeqUnit u) const {
    return reordered_[sender * kSeqUnits + size_t(u)].load(std::memory_order_relaxed);
  }
  uint64_t Restarts(size_t sender) const {
    return restarts_[sender].load(std::memory_order_relaxed);
  }
  size_t Senders() const { return senders_; }

 private:
  struct gap {
    uint32_t start;      // the first missing unit
    uint32_t end;        // one past the last
    uint32_t remaining;  // units still missing
    uint32_t age;        // datagrams in order since it opened
  };
  struct stream {
    uint32_t sender = 0;
    SeqUnit unit = SeqUnit::kDatagrams;
    bool known = false;  // expected is meaningful
    uint32_t expected = 0;
    std::optional<uint32_t> uptime;
    std::array<uint32_t, kWindow> starts{};  // ring of the latest in-order starts
    uint32_t nstarts = 0, head = 0;
    std::array<gap, kGaps> gaps{};
    uint32_t ngaps = 0;
  };

  // The oldest start in the ring.
  static uint32_t floor(const stream& s);
  // The pending gap holding seq, or null.
  static gap* gapOf(stream& s, uint32_t seq);
  void addLost(stream& s, uint64_t n);
  void commitGap(stream& s, uint32_t i);
  // Starts the stream afresh at seq (pending gaps are lost).
  void restart(stream& s, uint32_t seq);
  void advance(stream& s, uint32_t seq, std::optional<uint32_t> units);

  size_t senders_;
  absl::flat_hash_map<StreamKey, stream> streams_;
  std::unique_ptr<std::atomic<uint64_t>[]> lost_;
  std::unique_ptr<std::atomic<uint64_t>[]> reordered_;
  std::unique_ptr<std::atomic<uint64_t>[]> restarts_;
};

}  // namespace velmora::ipfix
