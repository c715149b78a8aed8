// The address space: the addresses whose traffic the pipeline counts.
//
// It is the keyer's customer prefixes followed by every configured asset's
// prefixes, in one prefix trie whose longest match answers both questions of
// the per-flow path: is the address in the space (kInSpace), and does a
// customer prefix contain it (kCustomer). Built once; the trie is immutable
// and safe to read from any thread.
//
// Addressing bundles the space with the asset registry it was built with: the
// pipeline publishes one such immutable value and replaces it as a whole when
// the customer prefixes or the assets change (a reload).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/ip.h"
#include "base/prefix_trie.h"
#include "config/config.h"

namespace velmora::assets {
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

// Values of the address-space trie: every address in the space finds a value
// with kInSpace set, and kCustomer too when a customer prefix contains it.
inline constexpr uint32_t kInSpace = 2;
inline constexpr uint32_t kCustomer = 1;

// The trie of the customer prefixes and the assets' prefixes. An asset prefix
// carries kCustomer when a customer prefix covers all of it (a longer
// customer prefix inside it is an entry of its own). Never fails: an asset
// prefix whose text does not parse is left out.
PrefixTrie BuildAddressSpace(const std::vector<Prefix>& customer,
                             const std::vector<config::Asset>& assets);

// What the per-flow path reads of the addresses: the space and the assets.
struct Addressing {
  std::shared_ptr<const assets::Registry> assets;  // never null
  PrefixTrie space;
};

// The addressing of the customer prefixes, the configured assets and their
// registry (never null, built from the same assets).
std::shared_ptr<const Addressing> BuildAddressing(const std::vector<Prefix>& customer,
                                                  const std::vector<config::Asset>& assets,
                                                  std::shared_ptr<const assets::Registry> registry);

}  // namespace velmora::pipeline
