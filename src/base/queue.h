// Bounded first-in first-out queue: the only hand-off of flows between the
// collector task and the pipeline task.
//
// Producers put one item or a span of items; a put waits while the queue is full
// and wakes at once when its stop_token is triggered. The consumer drains in
// batches and waits with a deadline, so it can run periodic work (ticks) on time.
// DrainBatch lets a busy consumer gather a batch before it wakes: producers of
// small spans then wake it once per batch instead of once per put (on a busy
// machine each wake is a context switch on both sides).
// Close ends the hand-off: later puts are refused, waiting puts and drains wake,
// and the consumer still takes what is left before it sees the queue closed.
// One lock acquisition per put call and per drained batch, not per item.
// Thread-safe for any number of producers and consumers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace velmora {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : buf_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts every item in order, waiting for room as needed. Returns false when
  // stop was requested or the queue was closed before all items were in (the
  // rest are not put).
  bool Put(std::span<const T> items, std::stop_token stop) {
    size_t done = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (done < items.size()) {
      if (!notFull_.wait(lock, stop, [&] { return closed_ || size_ < buf_.size(); })) return false;
      if (closed_) return false;
      while (done < items.size() && size_ < buf_.size()) {
        buf_[(head_ + size_) % buf_.size()] = items[done++];
        ++size_;
      }
      if (size_ >= wake_ || size_ == buf_.size()) notEmpty_.notify_one();
    }
    return true;
  }
  bool Put(const T& item, std::stop_token stop) { return Put(std::span<const T>(&item, 1), stop); }

  // Puts item when there is room and the queue is open; never waits. Returns
  // false (the item not put) when the queue is full or closed.
  bool TryPut(const T& item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || size_ == buf_.size()) return false;
    buf_[(head_ + size_) % buf_.size()] = item;
    ++size_;
    if (size_ >= wake_ || size_ == buf_.size()) notEmpty_.notify_one();
    return true;
  }

  // Moves up to max items into out (appended). Waits until at least one item
  // is there, the deadline passes, stop is requested or the queue is closed;
  // returns the number moved.
  template <class Clock, class Dur>
  size_t DrainUntil(std::vector<T>& out, size_t max, std::chrono::time_point<Clock, Dur> deadline,
                    std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (size_ == 0) {
      notEmpty_.wait_until(lock, stop, deadline, [&] { return closed_ || size_ > 0; });
    }
    return takeLocked(out, max);
  }

  // Like DrainUntil, but once an item is there it waits on, for at most
  // linger and never past the deadline, until batch items are there (or the
  // stop or a close, or a full queue), and producers do not wake it before.
  // Meant for one consumer at a time: another consumer waiting meanwhile may
  // sleep until its own deadline.
  template <class Clock, class Dur, class Rep, class Period>
  size_t DrainBatch(std::vector<T>& out, size_t max, size_t batch,
                    std::chrono::duration<Rep, Period> linger,
                    std::chrono::time_point<Clock, Dur> deadline, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (size_ == 0) {
      notEmpty_.wait_until(lock, stop, deadline, [&] { return closed_ || size_ > 0; });
    }
    const auto gathered = [&] { return closed_ || size_ >= batch || size_ == buf_.size(); };
    if (size_ > 0 && !gathered()) {
      const auto until = std::min<std::chrono::time_point<Clock, Dur>>(
          deadline, std::chrono::time_point_cast<Dur>(Clock::now() + linger));
      wake_ = batch;
      notEmpty_.wait_until(lock, stop, until, gathered);
      wake_ = 1;
    }
    return takeLocked(out, max);
  }

  // Moves up to max items into out without waiting.
  size_t TryDrain(std::vector<T>& out, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked(out, max);
  }

  // Refuses every later put and wakes every waiting put and drain. Items
  // already in stay there to be drained. Idempotent.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // True once Close was called, even while items are left to drain.
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return size_;
  }
  size_t capacity() const { return buf_.size(); }

 private:
  size_t takeLocked(std::vector<T>& out, size_t max) {
    size_t n = size_ < max ? size_ : max;
    for (size_t i = 0; i < n; ++i) out.push_back(buf_[(head_ + i) % buf_.size()]);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    if (n > 0) notFull_.notify_all();
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t wake_ = 1;  // the size at which a put wakes the consumer
  bool closed_ = false;
};

}  // namespace velmora
