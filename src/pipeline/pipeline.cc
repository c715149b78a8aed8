/*
 * Wires one ingest loop and one tick task to a shared, replaceable address space and forwards each
 * public call to the part that serves it. Flows enter through the ingest loop; its window
 * snapshots travel as a TickInput into the tick task, through a callback in Run and RunFeed or
 * directly in EvalTick. SetAddressing publishes a rebuilt address space to both parts.
 */
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg) {
  // The constructor is private, so std::make_unique could not call it; this function can, as a
  // friend.
  return std::unique_ptr<Pipeline>(new Pipeline(cfg, enactor, keyer, reg));
}

Pipeline::Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
                   const assets::Registry& reg)
    : keyer_(keyer),
      // The registry to start with is not owned: a reference without a count.
      addressing_(BuildAddressing(keyer.CustomerPrefixes(), cfg.Assets,
                                  std::shared_ptr<const assets::Registry>(
                                      std::shared_ptr<const assets::Registry>(), &reg))),
      tick_(cfg, enactor, keyer, addressing_),
      ingest_(cfg, keyer, addressing_) {}

void Pipeline::SetAddressing(std::shared_ptr<const assets::Registry> reg,
                             const std::vector<config::Asset>& assets) {
  addressing_.Set(BuildAddressing(keyer_.CustomerPrefixes(), assets, std::move(reg)));
}

Pipeline::~Pipeline() = default;

void Pipeline::SetHooks(events::EventHooks hooks) {
  // Copied here first, because the next line moves the hooks away.
  ingest_.SetHooks(hooks);
  tick_.SetHooks(std::move(hooks));
}

void Pipeline::SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline) {
  tick_.SetAttackTracking(tracker, baseline);
  // A null tracker turns the attack snapshots off; a null baseline does not.
  ingest_.SetAttackSnapshots(tracker != nullptr);
}

Status Pipeline::Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows) {
  return ingest_.Run(stop, flows, [this](std::stop_token st, TickInput& in) { tick_.Run(st, in); });
}

Status Pipeline::RunFeed(std::stop_token stop, cluster::PartitionFeed& feed) {
  return ingest_.RunFeed(stop, feed,
                         [this](std::stop_token st, TickInput& in) { tick_.Run(st, in); });
}

void Pipeline::EvalTick(std::stop_token stop, Time now) {
  TickInput in = ingest_.TakeSnapshots(now);
  tick_.Run(stop, in);
}

}  // namespace velmora::pipeline
