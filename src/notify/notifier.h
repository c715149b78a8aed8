// The notifier: the daemon's events, sent to the configured webhooks.
//
// One Sink per receiver of `notify.webhooks`, each with its own bounded queue
// and delivery thread, so that a receiver that hangs delays no other. Publish
// offers an event to every sink whose filter takes it and never waits (a full
// queue is counted, see sink.h). The sources are the attack transitions (the
// TransitionTap in front of the responder), the orchestrator's mitigation
// changes (OnMitigationChange) and, on the notifier's own watch thread, the
// intake losses and skipped ticks (WatchCounts), each at most once a minute.
//
// Thread-safety: Publish and OnMitigationChange may be called from any thread
// at any time until Stop. WatchCounts is called once, before the events flow.
// Stop (also the destructor) stops the watch thread and every sink.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/notify.h"
#include "notify/counter_watch.h"
#include "notify/event.h"
#include "notify/sink.h"
#include "respond/orchestrator.h"

namespace velmora::notify {

struct NotifierOptions {
  std::string Instance{};     // `instance`, carried by every event
  std::string AdminListen{};  // `respond.admin_listen`; "" without the admin API
  SinkOptions Sink{};
  // How often the watch thread reads the watched counts.
  Duration WatchEvery = std::chrono::seconds(10);
  // The least time between two events of one watched count.
  Duration WatchInterval = std::chrono::minutes(1);
};

class Notifier {
 public:
  // Starts one sink per receiver; onResult counts every event's outcome per
  // sink (velmora_notify_total{sink,result}).
  Notifier(const config::NotifyConfig& cfg, NotifierOptions opts, ResultFunc onResult);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Offers e to every sink that takes its kind; never waits.
  void Publish(const Event& e);
  // The event of a mitigation change at now, published.
  void OnMitigationChange(const respond::MitigationChange& c, Time now);
  // Starts the watch thread over counts.
  void WatchCounts(WatchedCounts counts);
  // Stops the watch thread and the sinks; idempotent.
  void Stop();

  const std::string& Instance() const { return opts_.Instance; }

 private:
  const NotifierOptions opts_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::jthread watch_;
};

}  // namespace velmora::notify
