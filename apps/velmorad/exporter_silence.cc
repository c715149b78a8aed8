/*
 * Keeps a silent flag per sender and reports only when it flips, so a long silence gives one
 * warning however often Check runs. Check carries each sender's state over by name into a new
 * list, which then replaces the old one; a sender missing from a call is forgotten and starts
 * afresh if it returns.
 */
#include "exporter_silence.h"

#include <algorithm>

#include "base/log.h"

namespace velmora::daemon {

namespace {

// A silence as the log and the events give it: whole seconds.
Duration seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

}  // namespace

ExporterSilence::ExporterSilence(Time start, Duration silence,
                                 std::function<void(notify::Event)> publish, std::string instance)
    : start_(start),
      silence_(silence),
      publish_(std::move(publish)),
      instance_(std::move(instance)) {}

void ExporterSilence::SetSilence(Duration silence) {
  std::lock_guard<std::mutex> lock(mu_);
  silence_ = silence;
}

void ExporterSilence::Check(Time now, std::span<const Seen> seen) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<sender> next;
  next.reserve(seen.size());
  for (const Seen& s : seen) {
    auto it = std::find_if(senders_.begin(), senders_.end(),
                           [&](const sender& o) { return o.name == s.sender; });
    sender st;
    if (it != senders_.end()) {
      st = std::move(*it);
    } else {
      st.name = std::string(s.sender);
    }
    if (s.restarts > st.restarts) {
      log::Info("exporter restarted",
                {{"sender", st.name}, {"restarts", s.restarts - st.restarts}});
    }
    // Stored even when lower than before, so the next growth is measured from the new count.
    st.restarts = s.restarts;
    const Time last = s.lastSeen.value_or(start_);
    auto event = [&](notify::EventKind kind, Duration silence) {
      if (!publish_) return;
      notify::Event e;
      e.Kind = kind;
      e.At = now;
      e.Instance = instance_;
      e.Exporter =
          notify::ExporterFacts{.Sender = st.name, .Silence = silence, .LastSeen = st.before};
      publish_(std::move(e));
    };
    // Reaching the limit exactly counts as silent: last seen at 10 s with a limit of 2 minutes,
    // the warning comes at a Check at 130 s.
    if (!st.silent && now - last >= silence_) {
      st.silent = true;
      st.since = last;
      st.before = s.lastSeen;
      const Duration quiet = seconds(now - last);
      log::Warn("exporter silent", {{"sender", st.name}, {"silence", quiet}});
      event(notify::EventKind::kExporterSilent, quiet);
    } else if (st.silent && s.lastSeen && *s.lastSeen > st.since) {
      // The datagram is compared with the one that began the silence, not with now. If it is
      // itself already older than the limit, this Check reports the sender back and the next one
      // reports it silent again.
      const Duration away = seconds(*s.lastSeen - st.since);
      log::Info("exporter back", {{"sender", st.name}, {"silence", away}});
      // st.before is untouched here, so the event's LastSeen is the last datagram before the
      // silence, not the one that ended it.
      event(notify::EventKind::kExporterBack, away);
      st.silent = false;
    }
    next.push_back(std::move(st));
  }
  senders_ = std::move(next);
}

std::vector<ExporterSilence::State> ExporterSilence::States() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<State> out;
  out.reserve(senders_.size());
  for (const sender& s : senders_) out.push_back({s.name, s.silent});
  return out;
}

}  // namespace velmora::daemon
