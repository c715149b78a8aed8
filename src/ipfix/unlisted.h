// Naming the senders that are not on the allow-list.
//
// A datagram from an address outside `senders` is counted and dropped; an
// operator also wants to know which address sent it (an exporter whose
// source address differs from the configured one, a router added without its
// entry). UnlistedSenders decides which of those datagrams name their source
// in the log:
//   - the first datagram from an address is named, and the same address again
//     once an hour at most (kRenameAfter);
//   - at most kNamesPerMinute addresses are named per minute overall; a
//     datagram that would have named its source beyond that is counted, the
//     address is not remembered (its next datagram may name it), and the next
//     name carries the count;
//   - at most kRemembered addresses are remembered. That is more than an hour
//     of names at the line bound, so an address leaves only after its hour
//     (a flood from random, spoofed sources cannot grow the memory or the log).
// Time is an argument (a steady clock), so tests choose it.
//
// NoticeRing carries the names from the collector's read loop to the thread
// that writes them to the log, so the read loop never waits on the log.
// UnlistedLog puts the two together as every collector uses them.
//
// Not thread-safe: UnlistedSenders belongs to the collector's read loop.
// NoticeRing is safe for one producer thread and one consumer thread;
// UnlistedLog for one reading thread besides the one it starts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <absl/container/flat_hash_map.h>

#include "base/ip.h"

namespace velmora::ipfix {

// One source to name.
struct UnlistedNotice {
  IpAddr source;
  // Datagrams that would have named their (unlisted) source but were held
  // back by the line bound since the previous notice.
  uint64_t unnamed = 0;
};

class UnlistedSenders {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kNamesPerMinute = 10;
  static constexpr std::chrono::hours kRenameAfter{1};
  static constexpr size_t kRemembered = 1024;
  static_assert(kRemembered > 60 * kNamesPerMinute, "an hour of names must fit");

  UnlistedSenders();

  // A datagram from the unlisted address source arrived at now. Gives true
  // and fills notice when source is to be named now; it is then remembered as
  // named at now. No allocation.
  bool Note(const IpAddr& source, Clock::time_point now, UnlistedNotice& notice);

  // The addresses remembered.
  size_t Remembered() const { return named_.size(); }

 private:
  // Room for one more address: those named more than kRenameAfter ago go;
  // should the memory still be full, the one named longest ago goes.
  void makeRoom(Clock::time_point now);

  absl::flat_hash_map<IpAddr, Clock::time_point> named_;  // address to when it was named
  bool minuteStarted_ = false;
  Clock::time_point minuteStart_{};
  int namesThisMinute_ = 0;
  uint64_t unnamed_ = 0;
};

// A fixed ring of notices from one producer to one consumer, without locks.
// Push and Pop never wait; a consumer sleeps in Wait until a push or a Wake.
class NoticeRing {
 public:
  static constexpr size_t kSlots = 16;

  // Producer: false when the ring is full (the notice is not taken).
  bool Push(const UnlistedNotice& n);
  // Consumer: false when the ring is empty.
  bool Pop(UnlistedNotice& out);

  // Consumer: read Bell() before draining with Pop, then Wait(bell) sleeps
  // unless a push or a Wake came since.
  uint32_t Bell() const { return bell_.load(std::memory_order_acquire); }
  void Wait(uint32_t bell) const { bell_.wait(bell, std::memory_order_acquire); }
  // Any thread: wakes the consumer.
  void Wake();

 private:
  std::array<UnlistedNotice, kSlots> slots_{};
  std::atomic<uint64_t> head_{0};  // written by the producer
  std::atomic<uint64_t> tail_{0};  // written by the consumer
  std::atomic<uint32_t> bell_{0};
};

// Names a collector's unlisted senders in the log: the WARN line "datagram
// from an unlisted sender dropped" with sender=<address> (format=<format>
// where one is given, and unnamed=<n> for the datagrams held back since the
// line before), as UnlistedSenders decides.
class UnlistedLog {
 public:
  // format: the flow format the lines name; empty for none.
  explicit UnlistedLog(std::string format = {}) : format_(std::move(format)) {}

  // The read loop: a datagram from the unlisted address source. Never waits
  // and allocates nothing.
  void Note(const IpAddr& source);
  // Starts the thread (named threadName) that writes the lines; it writes what
  // is left and ends when the returned thread is stopped and joined (its
  // destructor does both).
  std::jthread Start(const char* threadName);

 private:
  const std::string format_;
  UnlistedSenders unlisted_;  // the read loop's
  NoticeRing notices_;        // from the read loop to the thread that logs them
  uint64_t unpushed_ = 0;     // names the full ring did not take, carried to the next
};

}  // namespace velmora::ipfix
