// The asset registry: the operator's protected destinations.
//
// An Asset is a named set of prefixes with optional bit-rate caps per
// destination service port and per source class ("customers", "external").
// A Registry is built from the configured assets by New and never changes
// afterwards; a reload builds a new one and the pipeline swaps it in whole.
// It answers which asset an address belongs to (the longest matching prefix)
// and which rate cap applies to an asset for a service port and a source class.
//
// Thread-safe: immutable after New, so any number of threads may read it. The
// Asset records live as long as the Registry; pointers handed out by Lookup
// stay valid until the Registry is destroyed (a moved-from Registry hands its
// records over intact).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/ip.h"
#include "base/prefix_trie.h"

namespace velmora::config {
struct Asset;
}  // namespace velmora::config

namespace velmora::assets {

// Rates in Mbit/s keyed by source class.
using ClassRates = absl::flat_hash_map<std::string, double>;

struct Asset {
  std::string Name;      // also the suffix of the asset's attack key, "asset:" + Name
  std::string Class;     // carried with the record; read by nothing
  std::string Response;  // "" or "rate-limit-only"

 private:
  friend class Registry;
  absl::flat_hash_map<uint16_t, ClassRates> perDport;  // from `services`
  ClassRates defaults;                                 // from `default_rates`
};

class Registry {
 public:
  // An empty registry: it finds nothing.
  Registry() = default;
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;

  // Builds the registry from the configured assets, in order. Fails on the
  // first bad rate or prefix with
  //   "asset <name>: default_rates[<class>]: <rate parser message>"
  //   "asset <name>: services[dport=<port>].rates[<class>]: <rate parser message>"
  //   "asset <name>: prefix \"<text>\": <prefix parser message>"
  // A prefix listed again (by another asset or the same one) belongs to the
  // later listing; a later service entry for the same port replaces the
  // earlier one as a whole.
  static Result<Registry> New(const std::vector<config::Asset>& assets);

  // The asset of the longest prefix containing addr (an IPv4-mapped IPv6
  // address is looked up as IPv4), or nullptr.
  const Asset* Lookup(const IpAddr& addr) const;

  // The rate cap in Mbit/s for asset, destination port dport and source class
  // cls: the port's service entry when it has the class, else the asset's
  // default for the class, else std::nullopt (also for a null asset).
  std::optional<double> RateMbps(const Asset* asset, uint16_t dport, std::string_view cls) const;

  // Number of assets held.
  size_t size() const { return assets_.size(); }

 private:
  std::vector<std::unique_ptr<Asset>> assets_;
  PrefixTrie byPrefix_;  // value v is assets_[v - 1]
};

}  // namespace velmora::assets
