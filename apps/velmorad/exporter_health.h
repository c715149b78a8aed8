// Exporter health per sender name as the daemon tells it: what the IPFIX
// collector (IPFIX and NetFlow v9) and the sFlow collector each know of the
// name, taken together.
//
// Both collectors are given the same senders, so a name's health is the sum
// of its counts in each (a sender may export both) and the later of its last
// datagrams. The metrics, the silence watch and the console read it.
//
// Thread-safe: the collectors' health reads are.
#pragma once

#include <span>
#include <vector>

#include "ipfix/collector.h"
#include "sflow/collector.h"

namespace velmora::daemon {

using SenderHealth = ipfix::Collector::Health;

// Adds more's counts to the entry of into with the same sender name, and
// keeps the later last-seen time; a name not in into is appended.
void AddHealth(std::vector<SenderHealth>& into, std::span<const SenderHealth> more);

// Every sender name of the IPFIX collector's allow-list, in its order, with
// the sFlow collector's health added (sflow may be null: no sFlow input).
std::vector<SenderHealth> CollectorsHealth(const ipfix::Collector& ipfix,
                                           const sflow::Collector* sflow);

}  // namespace velmora::daemon
