#include "ipfix/unlisted.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::ipfix {
namespace {

using namespace std::chrono_literals;
using Clock = UnlistedSenders::Clock;

const Clock::time_point kT0 = Clock::time_point(100h);

IpAddr addr(uint32_t i) { return IpAddr::V4(0xC0000200 + i); }  // 192.0.2.0 + i

TEST(UnlistedSenders, NamesAnAddressOnceAnHour) {
  struct Step {
    uint32_t source;
    Clock::duration at;  // since kT0
    bool named;
  };
  const Step steps[] = {
      {1, 0s, true},      // the first datagram
      {1, 1s, false},     // the same address again
      {2, 2s, true},      // another address
      {1, 59min, false},  // still within its hour
      {1, 60min, true},   // an hour after it was named
      {1, 61min, false},  // the hour starts again at the new name
      {2, 60min + 2s, true},
  };
  UnlistedSenders u;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.source) + " at " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.at).count()));
    UnlistedNotice n;
    EXPECT_EQ(u.Note(addr(s.source), kT0 + s.at, n), s.named);
    if (s.named) {
      EXPECT_EQ(n.source, addr(s.source));
      EXPECT_EQ(n.unnamed, 0u);
    }
  }
  EXPECT_EQ(u.Remembered(), 2u);
}

TEST(UnlistedSenders, NamesAtMostTenAddressesAMinute) {
  UnlistedSenders u;
  UnlistedNotice n;
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(u.Note(addr(i), kT0 + 1s * i, n)) << i;
  // Held back and not remembered: each datagram counts.
  EXPECT_FALSE(u.Note(addr(10), kT0 + 30s, n));
  EXPECT_FALSE(u.Note(addr(10), kT0 + 31s, n));
  EXPECT_FALSE(u.Note(addr(11), kT0 + 59s, n));
  EXPECT_EQ(u.Remembered(), 10u);
  // Already named addresses stay quiet whatever the bound.
  EXPECT_FALSE(u.Note(addr(3), kT0 + 70s, n));
  // A new minute: the held-back address is named, with the count.
  ASSERT_TRUE(u.Note(addr(10), kT0 + 60s, n));
  EXPECT_EQ(n.source, addr(10));
  EXPECT_EQ(n.unnamed, 3u);
  ASSERT_TRUE(u.Note(addr(11), kT0 + 61s, n));
  EXPECT_EQ(n.unnamed, 0u);
}

TEST(UnlistedSenders, AFloodOfSpoofedSourcesStaysBounded) {
  // A new source every 10 ms for three hours: ten names a minute, the memory
  // within its bound (names older than an hour make room), and every
  // held-back datagram told with a later name but those of the last minute.
  UnlistedSenders u;
  UnlistedNotice n;
  uint64_t named = 0, unnamed = 0;
  size_t most = 0;
  constexpr uint64_t kSources = 3 * 3600 * 100;
  for (uint32_t i = 0; i < kSources; ++i) {
    if (u.Note(IpAddr::V4(0x0A000000 + i), kT0 + 10ms * i, n)) {
      ++named;
      unnamed += n.unnamed;
    }
    most = std::max(most, u.Remembered());
  }
  EXPECT_EQ(named, 3u * 60 * 10);
  EXPECT_LE(most, UnlistedSenders::kRemembered);
  EXPECT_LE(named + unnamed, kSources);
  EXPECT_GE(named + unnamed + 60 * 100, kSources);
}

TEST(NoticeRing, CarriesNoticesInOrderAndRefusesWhenFull) {
  NoticeRing ring;
  for (uint32_t i = 0; i < NoticeRing::kSlots; ++i) ASSERT_TRUE(ring.Push({addr(i), i}));
  EXPECT_FALSE(ring.Push({addr(99), 0}));
  UnlistedNotice n;
  for (uint32_t i = 0; i < NoticeRing::kSlots; ++i) {
    ASSERT_TRUE(ring.Pop(n));
    EXPECT_EQ(n.source, addr(i));
    EXPECT_EQ(n.unnamed, i);
  }
  EXPECT_FALSE(ring.Pop(n));
  EXPECT_TRUE(ring.Push({addr(5), 0}));
}

TEST(NoticeRing, AConsumerThreadTakesEverything) {
  NoticeRing ring;
  constexpr uint32_t kNotices = 5000;
  std::vector<uint32_t> got;
  std::jthread consumer([&](std::stop_token done) {
    std::stop_callback wake(done, [&] { ring.Wake(); });
    while (true) {
      const uint32_t bell = ring.Bell();
      for (UnlistedNotice n; ring.Pop(n);) got.push_back(uint32_t(n.unnamed));
      if (done.stop_requested() && got.size() == kNotices) return;
      ring.Wait(bell);
    }
  });
  for (uint32_t i = 0; i < kNotices; ++i) {
    while (!ring.Push({addr(1), i})) std::this_thread::yield();
  }
  consumer.request_stop();
  consumer.join();
  ASSERT_EQ(got.size(), kNotices);
  for (uint32_t i = 0; i < kNotices; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace velmora::ipfix
