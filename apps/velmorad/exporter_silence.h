// ExporterSilence: tells when a configured sender stops sending, and when it
// comes back.
//
// A timer task of the daemon (never the ingest thread) calls Check with the
// time each sender name last sent anything, as the collectors saw it. A
// sender that sent nothing for the silence (`exporter_silence`; counted from
// the start of the daemon for a sender never heard from) gets one WARN line
// "exporter silent" (sender, silence) and an exporter.silent event; when a
// datagram comes again, one INFO line "exporter back" (sender, silence: how
// long it was away) and an exporter.back event. A sender's restarts counted
// since the previous Check give one INFO line "exporter restarted" (sender,
// restarts).
//
// Thread-safe (one mutex); the publish function is called with it held, so it
// must not call back into the watch (the notifier's Publish only queues).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "notify/event.h"

namespace velmora::daemon {

class ExporterSilence {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What the collectors know of one sender name.
  struct Seen {
    std::string_view sender;
    std::optional<Time> lastSeen;  // its latest datagram; nothing before the first
    uint64_t restarts = 0;         // restarts of its exports seen so far
  };

  // start: when the daemon began to listen; publish (may be empty) takes the
  // events; instance names the daemon in them.
  ExporterSilence(Time start, Duration silence, std::function<void(notify::Event)> publish,
                  std::string instance);

  // A new silence, from the next Check on (configuration reload).
  void SetSilence(Duration silence);

  // Compares every sender's last datagram with now; logs and publishes what
  // changed since the previous Check.
  void Check(Time now, std::span<const Seen> seen);

  // Whether each sender name is silent now, in the order of the latest Check.
  struct State {
    std::string sender;
    bool silent = false;
  };
  std::vector<State> States() const;

 private:
  struct sender {
    std::string name;
    bool silent = false;
    Time since{};                // its last datagram (or the start) when it went silent
    std::optional<Time> before;  // its last datagram when it went silent, if any
    uint64_t restarts = 0;
  };

  mutable std::mutex mu_;
  const Time start_;
  Duration silence_;
  std::function<void(notify::Event)> publish_;
  const std::string instance_;
  std::vector<sender> senders_;  // in the order of the latest Check
};

}  // namespace velmora::daemon
