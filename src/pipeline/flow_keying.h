// FlowKeying: the keys one flow record is counted under, on each axis.
//
// A flow is counted on the detection axis, under its source's key, when its
// source lies in the address space (the customer prefixes followed by every
// asset's prefixes); and on the attack axis, when that axis is on, under its
// destination's key when its destination lies in the space: "asset:<name>"
// (with the asset meta) inside an asset, else the keyer's key. The single
// daemon's ingest loop counts the keyed flows in its windows; a cluster's
// intake node publishes them to the analyzers that own their keys. Both key
// through this class, so that a key means the same everywhere.
//
// Key calls emit(side, key, meta, sample) once per axis the flow is counted
// on (detection first); key views scratch text valid only for the call. Then
// it calls OnForeign when the flow was counted nowhere. Flows are reported to
// OnFlow per run of one sender's flows: when a flow of another sender comes,
// and at FlushFlows (call it at the end of every batch). It
// allocates nothing but an asset key's text the first time the asset is seen
// (per addressing).
//
// Thread-safety: used by one thread. The keyer's tables and the addressing
// are replaced as a whole by other threads; Refresh takes up a new
// addressing (call it once per batch of flows), and each flow is keyed with
// the keyer's tables in force when it is keyed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/prefix_trie.h"
#include "base/published.h"
#include "events/event_hooks.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "pipeline/address_space.h"
#include "window/flow_sample.h"

namespace velmora::assets {
struct Asset;
}  // namespace velmora::assets

namespace velmora::pipeline {

class FlowKeying {
 public:
  // keyer and addressing are not owned and must outlive the keying;
  // addressing must hold a value. attackAxis keys destinations too; spread
  // keeps the flows' durations in their samples (long flows spread over
  // their duration), else the samples carry none.
  FlowKeying(const groups::Keyer& keyer, const Published<Addressing>& addressing, bool attackAxis,
             bool spread);
  FlowKeying(const FlowKeying&) = delete;
  FlowKeying& operator=(const FlowKeying&) = delete;
  ~FlowKeying();

  // Keeps OnFlow and OnForeign; the others are not called here.
  void SetHooks(events::EventHooks hooks);

  bool AttackAxis() const { return attackAxis_; }

  // Takes up a new addressing, if any.
  void Refresh();

  // What the windows count of rec.
  window::FlowSample Sample(const ipfix::FlowRecord& rec) const {
    return {.Src = rec.Src,
            .Dst = rec.Dst,
            .SPort = rec.SPort,
            .DPort = rec.DPort,
            .Pkts = rec.Pkts,
            .Bytes = rec.Bytes,
            .SamplingRate = rec.SamplingRate,
            .DurationMs = spread_ ? rec.DurationMs : 0};
  }

  // Keys rec with the addressing in force (see above).
  template <typename Emit>
  void Key(const ipfix::FlowRecord& rec, Emit&& emit) {
    const PrefixTrie& space = inUse_.get()->space;
    bool counted = false;
    if (const uint32_t s = space.Lookup(rec.Src); s != PrefixTrie::kNone) {
      const groups::Meta meta = keyer_.Key(rec.Src, (s & kCustomer) != 0, keyBuf_);
      emit(window::SideSrc, keyBuf_.view(), meta, Sample(rec));
      counted = true;
    }
    if (attackAxis_) {
      if (const uint32_t d = space.Lookup(rec.Dst); d != PrefixTrie::kNone) {
        const auto [key, meta] = attackKey(rec.Dst, d);
        emit(window::SideDst, key, meta, Sample(rec));
        counted = true;
      }
    }
    if (!counted && hooks_.OnForeign) hooks_.OnForeign();
    // Sender names live as long as their collector, so one view stands for
    // one sender; another view of the same name only splits a run.
    if (rec.Sender.data() != runSender_.data() || rec.Sender.size() != runSender_.size()) {
      FlushFlows();
      runSender_ = rec.Sender;
    }
    ++runFlows_;
  }

  // Reports the flows keyed since the last report to OnFlow.
  void FlushFlows() {
    if (runFlows_ != 0 && hooks_.OnFlow) hooks_.OnFlow(runSender_, runFlows_);
    runFlows_ = 0;
  }

 private:
  // The attack-axis key of a destination in the space (space is its look-up
  // in the space): "asset:<name>" with the asset meta inside an asset, else
  // the keyer's key. The text lives until the next call.
  std::pair<std::string_view, groups::Meta> attackKey(const IpAddr& dst, uint32_t space);

  const groups::Keyer& keyer_;
  const Published<Addressing>& addressing_;
  Published<Addressing>::Reader inUse_;  // the addressing in force
  const bool attackAxis_;
  const bool spread_;
  events::EventHooks hooks_;  // OnFlow and OnForeign only
  // The run of flows not yet reported to OnFlow: runFlows_ of runSender_.
  std::string_view runSender_;
  uint64_t runFlows_ = 0;
  // Scratch: the keyer's text buffer and the asset keys made so far (of the
  // addressing in force).
  groups::KeyBuf keyBuf_;
  absl::flat_hash_map<const assets::Asset*, std::string> assetKeys_;
};

}  // namespace velmora::pipeline
