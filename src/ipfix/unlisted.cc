#include "ipfix/unlisted.h"

#include <algorithm>

namespace velmora::ipfix {

UnlistedSenders::UnlistedSenders() { named_.reserve(kRemembered); }

bool UnlistedSenders::Note(const IpAddr& source, Clock::time_point now, UnlistedNotice& notice) {
  auto it = named_.find(source);
  if (it != named_.end() && now - it->second < kRenameAfter) return false;
  if (!minuteStarted_ || now - minuteStart_ >= std::chrono::minutes(1)) {
    minuteStarted_ = true;
    minuteStart_ = now;
    namesThisMinute_ = 0;
  }
  if (namesThisMinute_ >= kNamesPerMinute) {
    ++unnamed_;
    return false;
  }
  ++namesThisMinute_;
  if (it != named_.end()) {
    it->second = now;
  } else {
    if (named_.size() >= kRemembered) makeRoom(now);
    named_.emplace(source, now);
  }
  notice = {source, unnamed_};
  unnamed_ = 0;
  return true;
}

void UnlistedSenders::makeRoom(Clock::time_point now) {
  absl::erase_if(named_, [now](const auto& e) { return now - e.second >= kRenameAfter; });
  if (named_.size() < kRemembered) return;
  auto oldest = std::min_element(named_.begin(), named_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  named_.erase(oldest);
}

bool NoticeRing::Push(const UnlistedNotice& n) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kSlots) return false;
  slots_[head % kSlots] = n;
  head_.store(head + 1, std::memory_order_release);
  Wake();
  return true;
}

bool NoticeRing::Pop(UnlistedNotice& out) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  out = slots_[tail % kSlots];
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void NoticeRing::Wake() {
  bell_.fetch_add(1, std::memory_order_release);
  bell_.notify_all();
}

}  // namespace velmora::ipfix
