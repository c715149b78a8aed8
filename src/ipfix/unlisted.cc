/*
 * Limits how often dropped senders are named and hands those names from the read loop to a logging
 * thread. A datagram passes the hourly check per address, then the shared minute budget, and an
 * accepted one becomes a notice in the ring. The logging thread drains the ring and sleeps on the
 * bell counter. Datagrams held back by the budget and notices refused by the ring travel as a
 * count on a later notice.
 */
#include "ipfix/unlisted.h"

#include <pthread.h>

#include <algorithm>

#include "base/log.h"

namespace velmora::ipfix {

UnlistedSenders::UnlistedSenders() { named_.reserve(kRemembered); }

bool UnlistedSenders::Note(const IpAddr& source, Clock::time_point now, UnlistedNotice& notice) {
  auto it = named_.find(source);
  if (it != named_.end() && now - it->second < kRenameAfter) return false;
  // The minute starts at the first datagram past the hourly check, not on a clock boundary.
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
  // Both counters only grow, so their difference is the fill: head 18 and tail 3 give 15, and slot
  // 2 is written. The acquire ensures the consumer has finished copying a slot before it is
  // reused.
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

void UnlistedLog::Note(const IpAddr& source) {
  UnlistedNotice n;
  if (!unlisted_.Note(source, UnlistedSenders::Clock::now(), n)) return;
  // With 2 held back and 1 carried over the notice says 3; if refused, 4 carry on.
  n.unnamed += unpushed_;
  // The ring holds more than a minute of names; it is full only while the
  // log takes no lines. A name it refuses is counted with the next.
  unpushed_ = notices_.Push(n) ? 0 : n.unnamed + 1;
}

std::jthread UnlistedLog::Start(const char* threadName) {
  return std::jthread([this, threadName](std::stop_token done) {
    pthread_setname_np(pthread_self(), threadName);
    std::stop_callback wake(done, [this] { notices_.Wake(); });
    while (true) {
      // Read before draining, so a push after the last Pop changes the bell and Wait returns at
      // once.
      const uint32_t bell = notices_.Bell();
      for (UnlistedNotice n; notices_.Pop(n);) {
        log::Attrs attrs = {{"sender", n.source}};
        if (!format_.empty()) attrs.push_back({"format", format_});
        if (n.unnamed > 0) attrs.push_back({"unnamed", n.unnamed});
        log::Warn("datagram from an unlisted sender dropped", attrs);
      }
      if (done.stop_requested()) return;
      notices_.Wait(bell);
    }
  });
}

}  // namespace velmora::ipfix
