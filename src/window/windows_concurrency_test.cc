// The metrics read Keys() and Evicted() from their own thread while the
// pipeline adds and evicts; run under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "window/windows.h"

namespace velmora::window {
namespace {

TEST(WindowsConcurrency, CountsReadWhileAdding) {
  using namespace std::chrono_literals;
  Windows w(60s, 10s, 500);
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};  // the reader saw a key
  std::thread metrics([&] {
    int64_t maxKeys = 0;
    uint64_t lastEvicted = 0;
    while (!done.load()) {
      int64_t k = w.Keys();
      uint64_t e = w.Evicted();
      EXPECT_GE(k, 0);
      EXPECT_LE(k, 500);
      EXPECT_GE(e, lastEvicted) << "the eviction counter only grows";
      lastEvicted = e;
      maxKeys = std::max(maxKeys, k);
      if (k > 0) seen = true;
    }
    EXPECT_GT(maxKeys, 0);
  });
  FlowSample f;
  f.Src = IpAddr::V4(0x0A000001u);
  f.Dst = IpAddr::V4(0xC0000201u);
  f.Pkts = 3;
  f.Bytes = 100;
  Time t{std::chrono::seconds(1714564800)};
  for (int i = 0; i < 20000; ++i) {
    w.Add(t + std::chrono::microseconds(i), "key-" + std::to_string(i % 2000), groups::kSingleMeta,
          f, SideSrc);
  }
  w.Flush();
  // On a busy machine the reader may first run after the last add: let it
  // read the final count at least once before it stops.
  while (!seen.load()) std::this_thread::yield();
  done = true;
  metrics.join();
  EXPECT_EQ(w.Keys(), 500);
  EXPECT_EQ(w.Evicted(), 19500u);
}

}  // namespace
}  // namespace velmora::window
