// The scope of a command: whom the policy service is asked to act on, taken
// from a key and the snapshot of its windows. Detection-axis commands act on
// the key's source traffic ("from-src"), attack commands on traffic to the
// key ("to-dst"). Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "decide/decider.h"
#include "enact/command.h"
#include "groups/key.h"
#include "window/key_stats.h"

namespace velmora::pipeline {

// The action that changes a customer group's rate profile: its scope is the
// group, and it names no service.
inline constexpr std::string_view kSetRateProfile = "set-rate-profile";

// The scope of a detection-axis command for key, by the snapshot's Source:
// fold: IP = repAddr, Prefix = key; enrichment: IP = repAddr, Group = key;
// any other: IP = key. Direction "from-src"; Service the decision's service,
// empty for the action "set-rate-profile".
enact::Scope scopeFor(const groups::Key& key, const decide::Decision& d,
                      const window::KeyStats& snap);

// Sets the target fields of a scope by the snapshot's Source: fold: IP =
// repAddr, Prefix = key; enrichment: IP = repAddr, Group = key; asset: IP =
// repAddr when assetByAddr, else key; any other: IP = key.
void setScopeTarget(enact::Scope& s, const groups::Key& key, const window::KeyStats& snap,
                    bool assetByAddr);

// The canonical text of the snapshot's RepAddr, or key when it is unset.
std::string repAddr(const window::KeyStats& snap, const groups::Key& key);

// The scope of an attack command for an attack key, by the snapshot's Source:
// fold: IP = repAddr, Prefix = key; asset: IP = repAddr; enrichment: IP =
// repAddr, Group = key; any other: IP = key. Direction "to-dst", no Service.
enact::Scope attackScopeFor(const groups::Key& key, const window::KeyStats& snap);

// The scope of an attack command from the key's text alone (an attack whose
// last firing scope is not known, e.g. after a restart): an address gives
// IP; a prefix gives IP (its address) and Prefix; anything else (a group id,
// an "asset:" key) gives Group. Direction "to-dst".
enact::Scope scopeFromKey(const groups::Key& key);

// True when action is "set-rate-profile" and the scope has no Group.
bool rateProfileScopeMissing(std::string_view action, const enact::Scope& scope);

}  // namespace velmora::pipeline
