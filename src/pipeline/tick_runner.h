// TickRunner: the tick task, a thread of its own that runs one tick's work at
// a time.
//
// The ingest thread takes the window snapshots at a tick and hands the rest of
// the tick (detectors, decider, commands and their enactment, the attack tick)
// to the runner, so that nothing outside the process (a slow policy service, a
// slow database) can hold up flow intake. There is no queue: while a job runs
// the runner is Busy, and the caller is expected to skip the tick rather than
// pile work up behind a job that may hang.
//
// Each job receives the runner's stop token. Stop (or destruction) triggers it,
// which aborts blocking calls that honour it (an HTTP exchange, a back-off
// wait); the destructor then joins the thread.
//
// Thread-safety: Start, Wait and Stop are called by one owner thread (the
// ingest thread); Busy and Running may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/duration.h"

namespace velmora::pipeline {

class TickRunner {
 public:
  // One tick's work; stop is triggered when the runner is stopped.
  using Job = std::move_only_function<void(std::stop_token stop)>;

  // Starts the thread, idle.
  TickRunner();
  // Stops (aborting the job in flight) and joins the thread.
  ~TickRunner();
  TickRunner(const TickRunner&) = delete;
  TickRunner& operator=(const TickRunner&) = delete;

  // True from Start until the job has returned.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }
  // How long the current job has been running (since Start); zero when idle.
  Duration Running() const;

  // Hands job to the thread, which runs it at once. Must not be called while
  // Busy (a programming error that aborts). After Stop the job is dropped.
  void Start(Job job);
  // Waits until the current job (if any) has returned.
  void Wait();
  // Triggers the jobs' stop token and makes the thread end after the job in
  // flight. Idempotent; safe from any thread.
  void Stop() { thread_.request_stop(); }

 private:
  // The runner thread's nice value (lower priority than intake).
  static constexpr int kNice = 10;

  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;  // wakes the thread for a job, and Wait when it is done
  std::optional<Job> job_;          // guarded by mu_; the job handed over, not yet taken
  std::atomic<bool> busy_{false};
  std::atomic<std::chrono::steady_clock::rep> started_{0};  // steady time of the last Start
  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace velmora::pipeline
