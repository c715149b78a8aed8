/*
 * Feeds made-up datagram headers through Observe and Carried and checks what the tracker makes of
 * them. The first test is a table of streams, built with run and cat, whose final loss, fill-in
 * and restart counts are compared. The second interleaves three streams of one sender and checks
 * the verdict on each datagram.
 */
#include "ipfix/sequence_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::ipfix {
namespace {

using Verdict = SequenceTracker::Verdict;

// One datagram of a stream: its sequence number, the units it held (nothing:
// unknown), its uptime.
struct Dgram {
  uint32_t seq;
  // Defaults to the count of a datagram stream, so a row can give a sequence number alone.
  std::optional<uint32_t> units = 1;
  std::optional<uint32_t> uptime = std::nullopt;
};

// n datagrams of `units` each, in order from seq.
std::vector<Dgram> run(uint32_t seq, size_t n, uint32_t units = 1) {
  std::vector<Dgram> v;
  // The unsigned sum wraps, which the row starting at 4294967290 relies on: its seventh datagram
  // has sequence 0.
  for (size_t i = 0; i < n; ++i) v.push_back({seq + uint32_t(i) * units, units});
  return v;
}
std::vector<Dgram> cat(std::initializer_list<std::vector<Dgram>> parts) {
  std::vector<Dgram> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(SequenceTracker, JudgesStreams) {
  struct Row {
    const char* name;
    SeqUnit unit;
    std::vector<Dgram> dgrams;
    uint64_t lost, reordered, restarts;
  };
  // Some rows worked through. Partial fill: after 0 to 4, datagram 9 opens a gap of four units (5
  // to 8); 6 fills one and three are lost. Gap before a restart: 1042 leaves 1040 and 1041 open,
  // and the restart at 0 counts both as lost. More gaps than slots: 3, 5 and so on up to 21 open
  // ten one-unit gaps; the ninth and tenth push out the two oldest, so two are lost and eight are
  // still pending.
  const std::vector<Row> rows = {
      {"in order", SeqUnit::kDatagrams, run(7, 50), 0, 0, 0},
      {"records: each message counts its records", SeqUnit::kRecords, run(0, 50, 30), 0, 0, 0},
      {"a gap is lost once the window has passed it", SeqUnit::kDatagrams,
       cat({run(0, 10), run(13, 20)}), 3, 0, 0},
      {"a gap still open is not lost yet", SeqUnit::kDatagrams, cat({run(0, 10), run(13, 5)}), 0, 0,
       0},
      {"records: a gap counts the missing records", SeqUnit::kRecords,
       cat({run(0, 4, 30), run(150, 40, 30)}), 30, 0, 0},
      {"swapped pair is no loss", SeqUnit::kDatagrams, cat({run(0, 5), {{6}, {5}}, run(7, 40)}), 0,
       1, 0},
      {"records: a late message fills its gap", SeqUnit::kRecords,
       cat({run(0, 3, 10), {{40, 10}, {30, 10}}, run(50, 40, 10)}), 0, 10, 0},
      {"a late one fills part of a gap, the rest is lost", SeqUnit::kDatagrams,
       cat({run(0, 5), {{9}, {6}}, run(10, 40)}), 3, 1, 0},
      {"a duplicate is neither loss nor fill-in", SeqUnit::kDatagrams,
       cat({run(0, 5), {{3}}, run(5, 40)}), 0, 0, 0},
      {"too late: the gap was already counted", SeqUnit::kDatagrams,
       cat({run(0, 5), run(6, 20), {{5}}, run(26, 3)}), 1, 0, 0},
      {"sequence far back is a restart, not loss", SeqUnit::kDatagrams,
       cat({run(1000, 40), run(0, 10)}), 0, 0, 1},
      {"records: a restart from zero", SeqUnit::kRecords, cat({run(0, 40, 20), run(0, 5, 20)}), 0,
       0, 1},
      {"a gap before a restart is lost", SeqUnit::kDatagrams,
       cat({run(1000, 40), {{1042}}, run(0, 3)}), 2, 0, 1},
      {"uptime going back is a restart",
       SeqUnit::kDatagrams,
       {{10, 1, 900000}, {11, 1, 901000}, {0, 1, 2000}, {1, 1, 3000}},
       0,
       0,
       1},
      {"uptime back within the slack is reordering",
       SeqUnit::kDatagrams,
       {{10, 1, 900000}, {12, 1, 901000}, {11, 1, 900500}, {13, 1, 902000}},
       0,
       1,
       0},
      {"uptime wrapping at 2^32 ms is no restart",
       SeqUnit::kDatagrams,
       {{10, 1, 4294967000u}, {11, 1, 200}, {12, 1, 1200}},
       0,
       0,
       0},
      {"sequence wrapping at 2^32 is no loss", SeqUnit::kDatagrams, run(4294967290u, 50), 0, 0, 0},
      {"unknown record count: the next message resyncs", SeqUnit::kRecords,
       cat({run(0, 3, 10), {{30, std::nullopt}, {77, 10}}, run(87, 40, 10)}), 0, 0, 0},
      {"more gaps than slots: the oldest is counted", SeqUnit::kDatagrams,
       cat({run(0, 2), {{3}, {5}, {7}, {9}, {11}, {13}, {15}, {17}, {19}, {21}}}), 2, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh tracker for each row keeps counts from carrying over. Of its two sender rows only
    // row 1 is fed, so row 0 must stay at zero.
    SequenceTracker t(2);
    const StreamKey key{.sender = 1, .domain = 5};
    for (const Dgram& d : r.dgrams) {
      const auto step = t.Observe(key, r.unit, d.seq, d.uptime);
      t.Carried(step, d.units);
    }
    // Read straight after the last datagram: units in a gap still open at that point are in none
    // of the counts.
    EXPECT_EQ(t.Lost(1, r.unit), r.lost);
    EXPECT_EQ(t.Reordered(1, r.unit), r.reordered);
    EXPECT_EQ(t.Restarts(1), r.restarts);
    EXPECT_EQ(t.Lost(0, r.unit) + t.Restarts(0), 0u) << "another sender's counts";
  }
}

// The keys share a sender and differ only in port or domain, yet each must begin with its own
// kFirst and follow its own numbering.
TEST(SequenceTracker, VerdictsAndStreamsApart) {
  SequenceTracker t(1);
  const StreamKey a{.sender = 0, .domain = 1, .port = 4000};
  const StreamKey b{.sender = 0, .domain = 1, .port = 4001};  // another session
  const StreamKey c{.sender = 0, .domain = 2, .port = 4000};  // another domain
  auto judge = [&t](const StreamKey& k, uint32_t seq) {
    const auto s = t.Observe(k, SeqUnit::kDatagrams, seq);
    t.Carried(s, 1);
    return s.verdict;
  };
  EXPECT_EQ(judge(a, 100), Verdict::kFirst);
  EXPECT_EQ(judge(b, 0), Verdict::kFirst);
  EXPECT_EQ(judge(c, 50), Verdict::kFirst);
  EXPECT_EQ(judge(a, 101), Verdict::kInOrder);
  EXPECT_EQ(judge(b, 1), Verdict::kInOrder);
  // Stream a expected 102, so 102 and 103 become pending. The late 102 fills one of them without
  // moving the stream back, which is why 105 is still in order at the end.
  EXPECT_EQ(judge(a, 104), Verdict::kGap);
  EXPECT_EQ(judge(a, 102), Verdict::kLate);
  EXPECT_EQ(judge(c, 51), Verdict::kInOrder);
  EXPECT_EQ(judge(a, 105), Verdict::kInOrder);
}

}  // namespace
}  // namespace velmora::ipfix
