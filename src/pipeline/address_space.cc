/*
 * Builds the address trie and bundles it with the asset registry. Customer prefixes go in first,
 * then each asset prefix that parses, flagged by whether a customer prefix covers it.
 */
#include "pipeline/address_space.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmora::pipeline {

namespace {

// True when customer, one of the customer prefixes, contains all of p.
bool coveredBy(const Prefix& p, const Prefix& customer) {
  // A /24 can hold the first address of a /16 without covering it, so the prefix lengths are
  // compared as well.
  return customer.addr().family() == p.addr().family() && customer.bits() <= p.bits() &&
         customer.Contains(p.addr());
}

}  // namespace

PrefixTrie BuildAddressSpace(const std::vector<Prefix>& customer,
                             const std::vector<config::Asset>& assets) {
  std::vector<PrefixTrie::Entry> space;
  for (const Prefix& p : customer) space.push_back({p, kInSpace | kCustomer});
  for (const config::Asset& a : assets) {
    for (const std::string& text : a.Prefixes) {
      Result<Prefix> p = Prefix::Parse(text);
      if (!p) continue;
      // One customer prefix must contain the asset prefix whole; two that each cover half of it do
      // not set kCustomer.
      const bool covered = std::any_of(customer.begin(), customer.end(),
                                       [&](const Prefix& c) { return coveredBy(*p, c); });
      space.push_back({*p, kInSpace | (covered ? kCustomer : 0)});
    }
  }
  return PrefixTrie::Build(space);
}

std::shared_ptr<const Addressing> BuildAddressing(
    const std::vector<Prefix>& customer, const std::vector<config::Asset>& assets,
    std::shared_ptr<const assets::Registry> registry) {
  auto a = std::make_shared<Addressing>();
  a->assets = std::move(registry);
  a->space = BuildAddressSpace(customer, assets);
  return a;
}

}  // namespace velmora::pipeline
