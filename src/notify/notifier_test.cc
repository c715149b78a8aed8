/*
 * Runs a Notifier against local HTTP servers and checks what the receivers got. The first test
 * sends attack transitions through a TransitionTap and compares the responder's view with the
 * receiver's. The second publishes mitigation changes from several threads to three receivers, one
 * of which blocks, and compares request counts with the outcomes reported per sink. Both wait for
 * the expected deliveries before calling Stop, because events still queued at that point are
 * dropped.
 */
#include "notify/notifier.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/http_test_server.h"
#include "notify/transition_tap.h"

namespace velmora::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An empty events list makes the sink take every kind. The format is json because eventsAt and the
// checks on request bodies parse the record's members.
config::Webhook receiverAt(const std::string& url, std::string name,
                           std::vector<std::string> events = {}) {
  config::Webhook w;
  w.Name = std::move(name);
  w.URL = url + "/hook";
  w.Events = std::move(events);
  w.Format = "json";
  w.Timeout = 2s;
  w.RetryFor = 5s;
  return w;
}

// The event names a receiver got, in order.
std::vector<std::string> eventsAt(const httptest::Server& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(json::parse(r.body)["event"]);
  return out;
}

// Takes the place of the real responder behind the tap and keeps the kinds in call order, so that
// forwarding can be compared with publishing.
struct RecordingResponder final : seams::Responder {
  std::vector<std::string> kinds;
  void HandleTransition(std::stop_token, Time, const seams::Transition& tr, const enact::Scope&,
                        const detect::Evidence*) override {
    kinds.emplace_back(tr.KindText());
  }
};

// Every transition reaches the responder; a start offered again (its command
// not yet delivered) is published once per attack.
TEST(TransitionTap, PublishesEachAttacksStartOnceAndForwardsAll) {
  httptest::Server receiver([](auto&, auto& res, size_t) { res.status = 200; });
  // A null result callback is allowed: the sink tests it before each call.
  Notifier n({.Webhooks = {receiverAt(receiver.url(), "r")}}, {.Instance = "edge-1"}, nullptr);
  RecordingResponder next;
  TransitionTap tap(n, &next);
  auto web = std::make_shared<seams::Attack>();
  web->Key = "asset:web";
  web->Class = "syn-flood";
  // Copied from web before the key is changed, so the two attacks differ in Key alone and a start
  // for dns has to count as another attack's.
  auto dns = std::make_shared<seams::Attack>(*web);
  dns->Key = "asset:dns";
  const Time now = std::chrono::system_clock::now();
  using K = seams::TransitionKind;
  // Six transitions, five events: the second start of web is a repeat and is not published. The
  // start of dns is, and so is the last start of web, because its attack ended in between.
  for (auto [kind, attack] : {std::pair{K::kStart, web},
                              {K::kStart, web},
                              {K::kStart, dns},
                              {K::kEscalation, web},
                              {K::kEnd, web},
                              {K::kStart, web}}) {
    tap.HandleTransition({}, now, {kind, attack}, {}, nullptr);
  }
  EXPECT_EQ(next.kinds,
            (std::vector<std::string>{"start", "start", "start", "escalation", "end", "start"}));
  // Deliveries happen on the sink's own thread, so the test waits for all five before Stop, which
  // would drop those still queued.
  ASSERT_TRUE(receiver.WaitForRequests(5, 5000ms));
  n.Stop();
  // The first two starts are those of web and dns. One sink sends one event at a time, which makes
  // the order exact.
  EXPECT_EQ(eventsAt(receiver),
            (std::vector<std::string>{"attack.started", "attack.started", "attack.escalated",
                                      "attack.ended", "attack.started"}));
}

// Events published from several threads at once reach every receiver whose
// filter takes them, each once, and are counted per sink; a hanging receiver
// holds up no other.
TEST(Notifier, ConcurrentPublishersAndIndependentSinks) {
  httptest::Server all([](auto&, auto& res, size_t) { res.status = 200; });
  httptest::Server mitigations([](auto&, auto& res, size_t) { res.status = 200; });
  httptest::Gate hang;
  httptest::Server hanging([&hang](auto&, auto& res, size_t) {
    // Keeps this sink's delivery thread inside its request, so its other events pile up in its own
    // queue while the other two sinks must still finish.
    hang.Wait();
    res.status = 200;
  });
  httptest::GateOpener open{hang};

  std::mutex mu;
  std::map<std::string, int> counted;
  Notifier n({.Webhooks = {receiverAt(all.url(), "all"),
                           receiverAt(mitigations.url(), "mitigations", {"mitigation.proposed"}),
                           receiverAt(hanging.url(), "hanging")}},
             {.Instance = "edge-1", .AdminListen = "127.0.0.1:8185"},
             [&](std::string_view sink, std::string_view result) {
               // The callback runs on the delivery threads and, when a queue is full, on the
               // publishing thread too, so the map needs the lock.
               std::lock_guard lock(mu);
               ++counted[std::string(sink) + " " + std::string(result)];
             });

  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&n, t] {
      // The change holds only a pointer to the match, so match is declared outside the loop and
      // outlives each call.
      const respond::Match match{.DstPrefix = "203.0.113.10/32"};
      for (int i = 0; i < kEach; ++i) {
        // Even i are proposals, 10 of each thread's 20 and 40 of the 80 in all; the filtered
        // receiver should get just those.
        const bool proposal = i % 2 == 0;
        // Since i stays below 100, the ids of different threads do not collide: thread 2 uses 200
        // to 219.
        n.OnMitigationChange({.ID = t * 100 + i,
                              .AttackID = 1,
                              .Rung = "rtbh",
                              .State = proposal ? respond::kProposed : respond::kActive,
                              .Match = &match},
                             std::chrono::system_clock::now());
      }
    });
  }
  for (std::thread& p : producers) p.join();

  // A request the receiver has seen is counted once its answer is read.
  const auto countOf = [&](const std::string& key) {
    std::lock_guard lock(mu);
    // Indexing adds a zero entry for a key not seen yet, so even this lookup changes the map and
    // must hold the lock.
    return counted[key];
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits for 80 and 40 counted deliveries, not for requests seen: a Stop between a request and
  // its answer could turn a delivery into a drop. The deadline turns a lost event into a failed
  // check instead of an endless wait.
  while ((countOf("all delivered") < kThreads * kEach ||
          countOf("mitigations delivered") < kThreads * kEach / 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  n.Stop();
  EXPECT_EQ(all.count(), size_t{kThreads * kEach});
  EXPECT_EQ(mitigations.count(), size_t{kThreads * kEach / 2});
  for (const auto& r : mitigations.requests()) {
    const json m = json::parse(r.body)["mitigation"];
    EXPECT_EQ(m["console"], "http://127.0.0.1:8185/");
    // The expected id comes from the same body, so each command must name its own mitigation,
    // whatever order the threads published in.
    EXPECT_EQ(m["approve_command"], "velmoractl -addr http://127.0.0.1:8185 mitigations approve " +
                                        std::to_string(m["id"].get<int64_t>()));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(counted["all delivered"], kThreads * kEach);
  EXPECT_EQ(counted["mitigations delivered"], kThreads * kEach / 2);
  // The hanging receiver's one event in flight and the rest were queued,
  // refused or dropped at the stop: every event is counted once.
  EXPECT_EQ(
      counted["hanging delivered"] + counted["hanging queue_full"] + counted["hanging dropped"],
      kThreads * kEach);
}

}  // namespace
}  // namespace velmora::notify
