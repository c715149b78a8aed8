#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAcrossWrapAndBatches) {
  BoundedQueue<int> q(4);
  std::stop_source never;
  std::vector<int> out;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> in = {round * 10 + 1, round * 10 + 2, round * 10 + 3};
    ASSERT_TRUE(q.Put(std::span<const int>(in), never.get_token()));
    EXPECT_EQ(q.TryDrain(out, 2), 2u);
    EXPECT_EQ(q.TryDrain(out, 10), 1u);
  }
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 11, 12, 13, 21, 22, 23}));
}

// TryPut takes an item while there is room and refuses, without waiting, on
// a full or closed queue; what it refused is not in the queue.
TEST(BoundedQueue, TryPutRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  std::vector<int> out;
  EXPECT_EQ(q.TryDrain(out, 1), 1u);
  EXPECT_TRUE(q.TryPut(4));
  q.Close();
  EXPECT_FALSE(q.TryPut(5));
  EXPECT_EQ(q.TryDrain(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 4}));
}

TEST(BoundedQueue, DrainWaitsUntilDeadline) {
  BoundedQueue<int> q(4);
  std::stop_source never;
  std::vector<int> out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.DrainUntil(out, 10, start + 50ms, never.get_token()), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// DrainBatch takes a whole batch once it is there, and otherwise what came
// in before the linger ran out, a close, a stop or a full queue.
TEST(BoundedQueue, DrainBatchGathersUntilBatchLingerOrFullQueue) {
  std::stop_source never;
  const auto farDeadline = [] { return std::chrono::steady_clock::now() + 60s; };
  {  // items put one at a time are taken as one batch
    BoundedQueue<int> q(64);
    std::jthread producer([&] {
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(2ms);
        q.Put(i, never.get_token());
      }
    });
    std::vector<int> out;
    EXPECT_EQ(q.DrainBatch(out, 64, 8, 30s, farDeadline(), never.get_token()), 8u);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
  {  // a short batch is taken once the linger has run out
    BoundedQueue<int> q(64);
    ASSERT_TRUE(q.Put(7, never.get_token()));
    std::vector<int> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.DrainBatch(out, 64, 8, 40ms, farDeadline(), never.get_token()), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  }
  {  // a queue smaller than the batch wakes the consumer when full, as do a
     // close and a stop
    BoundedQueue<int> q(4);
    std::stop_source stop;
    std::jthread producer([&] {
      int four[] = {1, 2, 3, 4};
      q.Put(std::span<const int>(four), never.get_token());
    });
    std::vector<int> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.DrainBatch(out, 64, 8, 30s, farDeadline(), never.get_token()), 4u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the linger
    producer.join();

    std::jthread closer([&] {
      q.Put(5, never.get_token());
      std::this_thread::sleep_for(10ms);
      q.Close();
    });
    out.clear();
    EXPECT_EQ(q.DrainBatch(out, 64, 8, 30s, farDeadline(), never.get_token()), 1u);
    closer.join();

    BoundedQueue<int> r(64);
    ASSERT_TRUE(r.Put(9, never.get_token()));
    std::jthread stopper([&] {
      std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    out.clear();
    EXPECT_EQ(r.DrainBatch(out, 64, 8, 30s, farDeadline(), stop.get_token()), 1u);
  }
}

TEST(BoundedQueue, PutOnFullQueueWakesOnCancel) {
  BoundedQueue<int> q(2);
  std::stop_source stop;
  ASSERT_TRUE(q.Put(1, stop.get_token()));
  ASSERT_TRUE(q.Put(2, stop.get_token()));
  std::atomic<int> result{-1};
  std::jthread producer([&] { result = q.Put(3, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // still blocked: the queue is full
  stop.request_stop();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q.size(), 2u);
}

TEST(BoundedQueue, ProducersAndConsumerLoseNothing) {
  BoundedQueue<int> q(16);
  std::stop_source stop;
  constexpr int kPer = 20000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      int batch[5];
      for (int i = 0; i < kPer; i += 5) {
        for (int k = 0; k < 5; ++k) batch[k] = p * kPer + i + k;
        q.Put(std::span<const int>(batch), stop.get_token());
      }
    });
  }
  std::vector<int> got;
  std::vector<int> last(3, -1);
  while (got.size() < 3u * kPer) {
    size_t before = got.size();
    q.DrainUntil(got, 64, std::chrono::steady_clock::now() + 1s, stop.get_token());
    for (size_t i = before; i < got.size(); ++i) {
      int p = got[i] / kPer;
      ASSERT_GT(got[i], last[p]);  // each producer's items stay in order
      last[p] = got[i];
    }
  }
  EXPECT_EQ(got.size(), 3u * kPer);
}

TEST(BoundedQueue, CloseKeepsItemsAndRefusesPuts) {
  BoundedQueue<int> q(4);
  std::stop_source never;
  ASSERT_TRUE(q.Put(1, never.get_token()));
  ASSERT_TRUE(q.Put(2, never.get_token()));
  EXPECT_FALSE(q.Closed());
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Put(3, never.get_token()));
  std::vector<int> out;
  // What was in before Close is still drained, at once.
  auto far = std::chrono::steady_clock::now() + 1h;
  EXPECT_EQ(q.DrainUntil(out, 10, far, never.get_token()), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // An empty closed queue does not wait for the deadline.
  EXPECT_EQ(q.DrainUntil(out, 10, far, never.get_token()), 0u);
}

TEST(BoundedQueue, CloseWakesWaitingDrainAndPut) {
  std::stop_source never;
  {
    BoundedQueue<int> q(1);
    std::atomic<int> got{-1};
    std::jthread consumer([&] {
      std::vector<int> out;
      got = static_cast<int>(
          q.DrainUntil(out, 10, std::chrono::steady_clock::now() + 1h, never.get_token()));
    });
    std::this_thread::sleep_for(20ms);
    q.Close();
    consumer.join();
    EXPECT_EQ(got.load(), 0);
  }
  {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.Put(1, never.get_token()));
    std::atomic<int> result{-1};
    std::jthread producer([&] { result = q.Put(2, never.get_token()) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    q.Close();
    producer.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(q.size(), 1u);
  }
}

}  // namespace
}  // namespace velmora
