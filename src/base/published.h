// Published: an immutable value that one thread replaces as a whole while
// others read it, for settings read on the per-flow path.
//
// Set swaps in a new value under a short lock and raises a generation
// counter; Get copies the reference under the lock. A Reader, owned by one
// thread, caches the value it last read and looks at the lock only when the
// generation has moved since, so that its Current costs one atomic load
// otherwise (no lock, no allocation, no reference count). A value stays alive
// as long as any reader or copy holds it; the thread that drops the last
// reference frees it.
//
// The reference is kept under a mutex rather than in an
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's internal
// lock with relaxed ordering on load, which leaves a reader's copy unordered
// with the next store.
//
// Thread-safety: Set and Get from any thread; a Reader belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> value = nullptr) : value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Replaces the value; readers see the old or the new one, and each reader
  // the new one from its next Current on. The old value is released here
  // unless a reader still holds it.
  void Set(std::shared_ptr<const T> value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value.swap(value_);
    }
    generation_.fetch_add(1, std::memory_order_release);
  }

  // The current value (null when none was set).
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  // One thread's cached view of a Published value.
  class Reader {
   public:
    // Re-reads the value when it was replaced since the last call; true when
    // it did (the first call always does).
    bool Refresh(const Published& p) {
      const uint64_t g = p.generation_.load(std::memory_order_acquire);
      if (g == generation_) return false;
      held_ = p.Get();
      generation_ = g;
      return true;
    }
    // The value as of the last Refresh (null before the first).
    const T* get() const { return held_.get(); }
    const std::shared_ptr<const T>& shared() const { return held_; }

   private:
    uint64_t generation_ = 0;  // Published starts at 1
    std::shared_ptr<const T> held_;
  };

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
  std::atomic<uint64_t> generation_{1};
};

}  // namespace velmora
