// The daemon's event callbacks.
//
// EventHooks is a plain record of six optional callbacks through which the
// pipeline reports what it does; the metrics give out one that counts every
// event (metrics::Metrics::Hooks) and the daemon hands it to the pipeline
// (pipeline::Pipeline::SetHooks). An empty callback is simply not called.
// OnFlow and OnForeign are called on the pipeline's ingest thread, the others
// on its tick task (or on the thread of a synchronous EvalTick); each callback
// is called from one thread at a time. Whatever they touch that other threads
// read must be thread-safe on the callback's own side. Text arguments are
// views valid only for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora::events {

struct EventHooks {
  // For flows taken from the queue, after they were counted: flows of them
  // came from sender. Consecutive flows of one sender are reported in one
  // call, at the latest once their batch is done.
  std::function<void(std::string_view sender, uint64_t flows)> OnFlow;
  // Every time a detector fires, on either axis; the argument is the finding's
  // class.
  std::function<void(std::string_view cls)> OnFinding;
  // After every successful enactment, on either axis; the argument is the
  // outcome that the enactor reported.
  std::function<void(std::string_view outcome)> OnCommand;
  // After every failed enactment, on either axis.
  std::function<void()> OnError;
  // For a flow that was counted in no window.
  std::function<void()> OnForeign;
  // After every successfully enacted attack transition; the argument is the
  // transition kind ("start", "escalation", "end").
  std::function<void(std::string_view kind)> OnTransition;
};

}  // namespace velmora::events
