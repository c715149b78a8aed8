#include "pipeline/pipeline.h"

namespace velmora::pipeline {

std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg) {
  return std::unique_ptr<Pipeline>(new Pipeline(cfg, enactor, keyer, reg));
}

Pipeline::Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
                   const assets::Registry& reg)
    : tick_(cfg, enactor, keyer, reg), ingest_(cfg, keyer, reg) {}

Pipeline::~Pipeline() = default;

void Pipeline::SetHooks(events::EventHooks hooks) {
  ingest_.SetHooks(hooks);
  tick_.SetHooks(std::move(hooks));
}

void Pipeline::SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline) {
  tick_.SetAttackTracking(tracker, baseline);
  ingest_.SetAttackSnapshots(tracker != nullptr);
}

Status Pipeline::Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows) {
  return ingest_.Run(stop, flows, [this](std::stop_token st, TickInput& in) { tick_.Run(st, in); });
}

void Pipeline::EvalTick(std::stop_token stop, Time now) {
  TickInput in = ingest_.TakeSnapshots(now);
  tick_.Run(stop, in);
}

}  // namespace velmora::pipeline
