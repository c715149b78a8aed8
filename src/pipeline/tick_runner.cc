#include "pipeline/tick_runner.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace velmora::pipeline {

TickRunner::TickRunner() : thread_([this](std::stop_token stop) { loop(stop); }) {}

TickRunner::~TickRunner() {
  Stop();
  // Joined by the jthread's destructor; wake the loop if it waits for a job.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

Duration TickRunner::Running() const {
  if (!Busy()) return Duration{0};
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started{Clock::duration(started_.load(std::memory_order_relaxed))};
  return std::chrono::duration_cast<Duration>(Clock::now() - started);
}

void TickRunner::Start(Job job) {
  std::lock_guard lock(mu_);
  if (thread_.get_stop_token().stop_requested()) return;
  if (busy_.load(std::memory_order_relaxed)) {
    log::Error("tick runner", {{"err", "a tick was started while another one runs"}});
    std::abort();
  }
  started_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                 std::memory_order_relaxed);
  busy_.store(true, std::memory_order_release);
  job_.emplace(std::move(job));
  cv_.notify_all();
}

void TickRunner::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, thread_.get_stop_token(), [this] { return !busy_.load(); });
}

void TickRunner::loop(std::stop_token stop) {
  // The tick's work yields the processor to intake: where cores are scarce, a
  // tick that takes longer is better than datagrams the socket has to drop,
  // and a tick that falls behind is skipped and counted. Failing to lower the
  // priority changes nothing else.
  pthread_setname_np(pthread_self(), "velmora-tick");
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return job_.has_value(); })) break;
      job = std::move(*job_);
      job_.reset();
    }
    job(stop);
    job = nullptr;  // what the job holds (its snapshots) goes before the runner reads idle
    std::lock_guard lock(mu_);
    busy_.store(false, std::memory_order_release);
    cv_.notify_all();
  }
  // Stopped: a job handed over but not taken is dropped.
  std::lock_guard lock(mu_);
  job_.reset();
  busy_.store(false, std::memory_order_release);
  cv_.notify_all();
}

}  // namespace velmora::pipeline
