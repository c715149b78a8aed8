// KeyStats: one key's traffic over a window's horizon; KeyedStats: a key with
// its snapshot.
//
// A plain value produced by Windows::Snapshot; it aliases nothing in the
// window. Its per-port totals are PortTotals (sorted by port, a few held
// inline), so the snapshot of a key with a handful of ports allocates
// nothing beyond the object. In source-keyed windows the counterparts are
// destinations and the signature port is the destination port; in
// destination-keyed windows the counterparts are sources and the signature port
// is the source port, and BytesBySvc holds bytes per destination port.
#pragma once

#include <cstdint>
#include <utility>

#include "base/ip.h"
#include "groups/key.h"
#include "window/port_totals.h"

namespace velmora::window {

struct KeyStats {
  int64_t DistinctCP = 0;
  CountByPort DistinctCPBySig;
  BytesByPort BytesBySig;
  BytesByPort BytesBySvc;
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
