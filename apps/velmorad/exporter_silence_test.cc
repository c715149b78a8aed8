/*
 * Drives the watch along one timeline with made-up times and two senders, edge-a that comes and
 * goes and edge-b that never sends. The log lines are compared after each step, the published
 * events together at the end.
 */
#include "exporter_silence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using Time = ExporterSilence::Time;

class ExporterSilenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the first 20 characters of each line, so the expected texts begin at the level.
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line.substr(20)); });
  }
  // The sink holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { log::SetSink(nullptr); }
  // The lines logged since the previous call.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

  std::vector<std::string> lines_;
};

TEST_F(ExporterSilenceTest, OneWarningPerSilenceAndOneLineWhenBack) {
  const Time t0 = Time(std::chrono::seconds(1'700'000'000));
  // Declared before the watch because the publish function refers to it.
  std::vector<notify::Event> events;
  ExporterSilence w(
      t0, 2min, [&](notify::Event e) { events.push_back(std::move(e)); }, "lab");
  // Times are offsets from t0. Each call returns only the lines of its own Check, since take
  // empties the list.
  auto check = [&](Duration at, std::optional<Duration> aSeen, uint64_t aRestarts = 0) {
    const std::vector<ExporterSilence::Seen> seen = {
        {"edge-a", aSeen ? std::optional<Time>(t0 + *aSeen) : std::nullopt, aRestarts},
        {"edge-b", std::nullopt, 0}};
    w.Check(t0 + at, seen);
    return take();
  };

  EXPECT_EQ(check(60s, 10s), std::vector<std::string>{});
  // Never heard from: silent two minutes after the start.
  EXPECT_EQ(check(120s, 10s),
            std::vector<std::string>{"WARN exporter silent sender=edge-b silence=2m0s\n"});
  // edge-a was last seen at 10 s, so 130 s is exactly two minutes later.
  EXPECT_EQ(check(130s, 10s),
            std::vector<std::string>{"WARN exporter silent sender=edge-a silence=2m0s\n"});
  EXPECT_EQ(check(180s, 10s), std::vector<std::string>{}) << "once per silence";
  // The silence runs from the datagram at 10 s to the one at 210 s, which is 200 s or 3m20s; the
  // time of the Check, 240 s, plays no part. The restart line comes first because Check looks at
  // restarts before silence.
  EXPECT_EQ(check(240s, 210s, 2),
            (std::vector<std::string>{"INFO exporter restarted sender=edge-a restarts=2\n",
                                      "INFO exporter back sender=edge-a silence=3m20s\n"}));
  EXPECT_EQ(check(250s, 245s, 2), std::vector<std::string>{});
  // Silent again, with a shorter setting from a reload.
  w.SetSilence(30s);
  // 275 s less 245 s just reaches the new limit of 30 s. edge-b, silent since the second Check,
  // gets no new warning from the shorter limit.
  EXPECT_EQ(check(275s, 245s, 2),
            std::vector<std::string>{"WARN exporter silent sender=edge-a silence=30s\n"});

  const std::vector<ExporterSilence::State> states = w.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].sender, "edge-a");
  EXPECT_TRUE(states[0].silent);
  EXPECT_TRUE(states[1].silent);

  // edge-b silent, edge-a silent, edge-a back, edge-a silent again. The restart gave a log line
  // but no event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Kind, notify::EventKind::kExporterSilent);
  EXPECT_EQ(events[0].Instance, "lab");
  EXPECT_EQ(events[0].At, t0 + 120s);
  ASSERT_TRUE(events[0].Exporter);
  EXPECT_EQ(events[0].Exporter->Sender, "edge-b");
  EXPECT_FALSE(events[0].Exporter->LastSeen);
  EXPECT_EQ(events[2].Kind, notify::EventKind::kExporterBack);
  EXPECT_EQ(events[2].Exporter->Sender, "edge-a");
  EXPECT_EQ(events[2].Exporter->Silence, 200s);
  EXPECT_EQ(events[2].Exporter->LastSeen, t0 + 10s);
}

}  // namespace
}  // namespace velmora::daemon
