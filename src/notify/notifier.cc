/*
 * Fans each event out to the sinks whose filter takes its kind; each sink then queues and delivers
 * by itself. Mitigation changes are first turned into events, and a watch thread polls the
 * counters and publishes through the same path.
 */
#include "notify/notifier.h"

#include <utility>

#include "base/sleep.h"
#include "notify/sources.h"

namespace velmora::notify {

Notifier::Notifier(const config::NotifyConfig& cfg, NotifierOptions opts, ResultFunc onResult)
    : opts_(std::move(opts)) {
  for (const config::Webhook& w : cfg.Webhooks) {
    sinks_.push_back(std::make_unique<Sink>(w, onResult, opts_.Sink));
  }
}

Notifier::~Notifier() { Stop(); }

void Notifier::Publish(const Event& e) {
  for (const std::unique_ptr<Sink>& s : sinks_) {
    if (s->Wants(e.Kind)) s->Offer(e);
  }
}

void Notifier::OnMitigationChange(const respond::MitigationChange& c, Time now) {
  if (auto e = MitigationEvent(c, now, opts_.Instance, opts_.AdminListen)) Publish(*e);
}

void Notifier::WatchCounts(WatchedCounts counts) {
  // The CounterWatch moves into the thread's lambda, so no other thread touches its state.
  watch_ =
      std::jthread([this, watch = CounterWatch(std::move(counts), opts_.Instance,
                                               opts_.WatchInterval)](std::stop_token stop) mutable {
        while (SleepFor(stop, opts_.WatchEvery)) {
          for (const Event& e : watch.Check(std::chrono::system_clock::now())) Publish(e);
        }
      });
}

void Notifier::Stop() {
  // The watch thread goes first, since it publishes into the sinks stopped below.
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
  for (const std::unique_ptr<Sink>& s : sinks_) s->Stop();
}

}  // namespace velmora::notify
