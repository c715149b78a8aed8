// QueuedFlow: a flow waiting in the key table's add queue.
//
// What an add keeps of a FlowSample, put in the key's terms: its own address
// and counterpart, signature and service port, packets and bytes multiplied
// by the sampling rate, whether it is tiny, its time and bucket interval, and
// its own copy of the key text (an image, or a string for long keys), with
// the key's hash and the index's guess at its position, made while it waits.
//
// Owned by the key table's queue, which reuses its entries (a long key's
// string keeps its capacity); used on the key table's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "groups/key.h"
#include "window/bucket_time.h"
#include "window/flow_sample.h"
#include "window/key_index.h"
#include "window/key_text.h"

namespace velmora::window::internal {

struct QueuedFlow {
  int64_t now = 0;
  int64_t interval = 0;  // now / bucket length
  int64_t start = 0;     // interval * bucket length
  uint32_t hash = 0;
  uint32_t guess = KeyIndex::kNone;
  groups::Meta meta;
  bool svc = false;  // dport counts as a service port
  bool tiny = false;
  uint16_t sig = 0;
  uint16_t dport = 0;
  IpAddr own;
  IpAddr cp;
  uint64_t pkts = 0;
  uint64_t bytes = 0;
  KeyText::Image image{std::string_view()};
  std::string keyLong;  // keys longer than an image holds; keeps its capacity

  // The key's own address in flow: where side puts it.
  static const IpAddr& ownOf(const FlowSample& flow, Side side) {
    return side == SideSrc ? flow.Src : flow.Dst;
  }

  void setKey(std::string_view k) {
    image = KeyText::Image(k);
    if (!KeyText::Image::fits(k)) keyLong.assign(k.data(), k.size());
  }
  std::string_view key() const {
    return image.inlined() ? image.text() : std::string_view(keyLong);
  }

  void setTime(int64_t t, int64_t bucket) {
    now = t;
    interval = floorDiv(t, bucket);
    start = interval * bucket;
  }

  // Takes what the windows count of flow, whose own address (by side) is
  // set. A sampled flow counts as the traffic it stands for; whether it
  // counts as a tiny flow is the caller's (IsTiny, or no for the earlier
  // parts of a spread flow).
  void setFlow(const FlowSample& flow, Side side, bool isTiny) {
    const bool src = side == SideSrc;
    own = src ? flow.Src : flow.Dst;
    cp = src ? flow.Dst : flow.Src;
    sig = src ? flow.DPort : flow.SPort;
    svc = !src && flow.Dst.IsValid();
    dport = flow.DPort;
    tiny = isTiny;
    const uint64_t rate = flow.SamplingRate;
    if (__builtin_mul_overflow(flow.Pkts, rate, &pkts)) pkts = UINT64_MAX;
    if (__builtin_mul_overflow(flow.Bytes, rate, &bytes)) bytes = UINT64_MAX;
  }
};

}  // namespace velmora::window::internal
