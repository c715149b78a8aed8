// KeyStats: one key's traffic over a window's horizon; KeyedStats: a key with
// its snapshot.
//
// A plain value produced by Windows::Snapshot; its maps belong to the caller and
// alias nothing in the window. In source-keyed windows the counterparts are
// destinations and the signature port is the destination port; in
// destination-keyed windows the counterparts are sources and the signature port
// is the source port, and BytesBySvc holds bytes per destination port.
#pragma once

#include <cstdint>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/ip.h"
#include "groups/key.h"

namespace velmora::window {

struct KeyStats {
  int64_t DistinctCP = 0;
  absl::flat_hash_map<uint16_t, int64_t> DistinctCPBySig;
  absl::flat_hash_map<uint16_t, uint64_t> BytesBySig;
  absl::flat_hash_map<uint16_t, uint64_t> BytesBySvc;
  int64_t TinyFlows = 0;
  uint64_t Pkts = 0;
  uint64_t Bytes = 0;
  groups::Kind Kind = groups::Kind::kNone;
  groups::Source Source = groups::Source::kNone;
  IpAddr RepAddr;
};

// A key with its snapshot.
using KeyedStats = std::pair<groups::Key, KeyStats>;

}  // namespace velmora::window
