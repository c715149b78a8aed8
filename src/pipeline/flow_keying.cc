/*
 * Keeps the addressing in force, the hooks and the cached asset keys that the per-flow keying in
 * the header relies on.
 */
#include "pipeline/flow_keying.h"

#include "assets/registry.h"

namespace velmora::pipeline {

FlowKeying::FlowKeying(const groups::Keyer& keyer, const Published<Addressing>& addressing,
                       bool attackAxis, bool spread)
    : keyer_(keyer), addressing_(addressing), attackAxis_(attackAxis), spread_(spread) {
  inUse_.Refresh(addressing_);
}

FlowKeying::~FlowKeying() = default;

void FlowKeying::SetHooks(events::EventHooks hooks) {
  // The pending run must reach the old OnFlow before the hooks are replaced.
  FlushFlows();
  hooks_ = {};
  hooks_.OnFlow = std::move(hooks.OnFlow);
  hooks_.OnForeign = std::move(hooks.OnForeign);
}

void FlowKeying::Refresh() {
  // A new addressing (a reload): the asset keys made so far may name assets
  // of the old registry.
  if (inUse_.Refresh(addressing_)) assetKeys_.clear();
}

std::pair<std::string_view, groups::Meta> FlowKeying::attackKey(const IpAddr& dst, uint32_t space) {
  if (const assets::Asset* a = inUse_.get()->assets->Lookup(dst)) {
    auto it = assetKeys_.find(a);
    // Cached by asset pointer, so later flows to the asset build no string.
    if (it == assetKeys_.end()) it = assetKeys_.emplace(a, "asset:" + a->Name).first;
    return {it->second, groups::kAssetMeta};
  }
  // This overwrites the buffer behind the source key's view, so that key must be emitted first.
  const groups::Meta meta = keyer_.Key(dst, (space & kCustomer) != 0, keyBuf_);
  return {keyBuf_.view(), meta};
}

}  // namespace velmora::pipeline
