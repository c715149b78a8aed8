/*
 * Judges each datagram by its distance from the sequence number its stream expects, and keeps the
 * open gaps and counts that follow. Observe leaves an existing stream unchanged; Carried applies
 * the verdict once the unit count is known. The Step between them holds a raw pointer into the
 * stream map, which another Observe can invalidate by inserting or clearing. Sequence differences
 * are taken modulo 2^32, so a wrapping numbering needs no special case.
 */
#include "ipfix/sequence_tracker.h"

namespace velmora::ipfix {

std::string_view SeqUnitName(SeqUnit u) { return u == SeqUnit::kRecords ? "records" : "datagrams"; }

SequenceTracker::SequenceTracker(size_t senders)
    : senders_(senders),
      lost_(std::make_unique<std::atomic<uint64_t>[]>(senders * kSeqUnits)),
      reordered_(std::make_unique<std::atomic<uint64_t>[]>(senders * kSeqUnits)),
      restarts_(std::make_unique<std::atomic<uint64_t>[]>(senders)) {}

// Needs at least one start in the ring. Observe asks only when known is set, which advance does
// after storing a start.
uint32_t SequenceTracker::floor(const stream& s) {
  // The ring is full once nstarts reaches kWindow: its oldest sits at head.
  return s.nstarts < kWindow ? s.starts[0] : s.starts[s.head];
}

SequenceTracker::gap* SequenceTracker::gapOf(stream& s, uint32_t seq) {
  for (uint32_t i = 0; i < s.ngaps; ++i) {
    gap& g = s.gaps[i];
    // One wrapping comparison tests both ends: for start 10 and end 13, seq 12 gives 2 < 3, while
    // seq 9 wraps to 4294967295.
    if (uint32_t(seq - g.start) < uint32_t(g.end - g.start)) return &g;
  }
  return nullptr;
}

void SequenceTracker::addLost(stream& s, uint64_t n) {
  if (n > 0) lost_[s.sender * kSeqUnits + size_t(s.unit)].fetch_add(n, std::memory_order_relaxed);
}

void SequenceTracker::commitGap(stream& s, uint32_t i) {
  addLost(s, s.gaps[i].remaining);
  // Shifting keeps the gaps oldest first, so index 0 is the one to give up when the slots run out.
  for (uint32_t j = i + 1; j < s.ngaps; ++j) s.gaps[j - 1] = s.gaps[j];
  --s.ngaps;
}

void SequenceTracker::restart(stream& s, uint32_t seq) {
  while (s.ngaps > 0) commitGap(s, 0);
  s.nstarts = 0;
  s.head = 0;
  s.known = false;
  s.expected = seq;
}

SequenceTracker::Step SequenceTracker::Observe(const StreamKey& key, SeqUnit unit, uint32_t seq,
                                               std::optional<uint32_t> uptimeMs) {
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    // Open gaps of the forgotten streams go uncounted. Clearing comes before the insert so that
    // the new step's pointer stays valid.
    if (streams_.size() >= kMaxStreams) streams_.clear();
    it = streams_.try_emplace(key).first;
    it->second.sender = key.sender;
    it->second.unit = unit;
    return Step{Verdict::kFirst, seq, uptimeMs, &it->second};
  }
  stream& s = it->second;
  Step step{Verdict::kInOrder, seq, uptimeMs, &s};
  // The signed difference lets the uptime wrap: 200 after 4294967000 is 496 ms forward.
  if (uptimeMs && s.uptime && int32_t(*uptimeMs - *s.uptime) < -kUptimeSlackMs) {
    step.verdict = Verdict::kRestart;
  } else if (!s.known) {
    step.verdict = Verdict::kResync;
  } else if (const uint32_t ahead = seq - s.expected; ahead == 0) {
    step.verdict = Verdict::kInOrder;
  } else if (ahead < 0x80000000u) {
    step.verdict = Verdict::kGap;
  } else if (gapOf(s, seq) != nullptr) {
    step.verdict = Verdict::kLate;
  } else {
    // After datagrams 1000 to 1039 the floor is 1008 and expected is 1040: seq 1010 gives 2 < 32
    // and is late, seq 0 wraps far above 32 and is a restart.
    const uint32_t f = floor(s);
    step.verdict =
        uint32_t(seq - f) < uint32_t(s.expected - f) ? Verdict::kLate : Verdict::kRestart;
  }
  return step;
}

void SequenceTracker::advance(stream& s, uint32_t seq, std::optional<uint32_t> units) {
  s.starts[s.head] = seq;
  s.head = (s.head + 1) % kWindow;
  if (s.nstarts < kWindow) ++s.nstarts;
  s.known = units.has_value();
  s.expected = seq + units.value_or(0);
}

void SequenceTracker::Carried(const Step& step, std::optional<uint32_t> units) {
  stream& s = *static_cast<stream*>(step.stream);
  switch (step.verdict) {
    case Verdict::kRestart:
      restarts_[s.sender].fetch_add(1, std::memory_order_relaxed);
      [[fallthrough]];
    case Verdict::kFirst:
    case Verdict::kResync:
      restart(s, step.seq);
      advance(s, step.seq, units);
      break;
    case Verdict::kGap:
      if (s.ngaps == kGaps) commitGap(s, 0);
      s.gaps[s.ngaps++] = gap{s.expected, step.seq, step.seq - s.expected, 0};
      [[fallthrough]];
    case Verdict::kInOrder:
      for (uint32_t i = 0; i < s.ngaps;) {
        // The datagram that opens a gap already ages it to 1, so an unfilled gap is lost on the
        // sixteenth advancing datagram after that one.
        if (++s.gaps[i].age > kFillWindow) {
          commitGap(s, i);
        } else {
          ++i;
        }
      }
      advance(s, step.seq, units);
      break;
    case Verdict::kLate:
      if (gap* g = gapOf(s, step.seq); g != nullptr && units) {
        const uint32_t filled = std::min(*units, g->remaining);
        g->remaining -= filled;
        reordered_[s.sender * kSeqUnits + size_t(s.unit)].fetch_add(filled,
                                                                    std::memory_order_relaxed);
        if (g->remaining == 0) commitGap(s, uint32_t(g - s.gaps.data()));
      }
      return;  // a late datagram leaves the uptime as it was
  }
  if (step.uptimeMs) s.uptime = step.uptimeMs;
}

}  // namespace velmora::ipfix
