/*
 * Turns configured assets into records plus a prefix trie, then answers queries from them. New
 * gathers the prefixes of all assets in one list and builds the trie once at the end; any parse
 * error returns before that, so a caller gets no half-filled registry. Lookup turns the trie's
 * number into a record, which RateMbps then takes with a port and source class.
 */
#include "assets/registry.h"

#include <utility>

#include "config/config.h"

namespace velmora::assets {

Result<Registry> Registry::New(const std::vector<config::Asset>& assets) {
  Registry reg;
  std::vector<PrefixTrie::Entry> entries;
  for (const config::Asset& cfg : assets) {
    auto asset = std::make_unique<Asset>();
    asset->Name = cfg.Name;
    asset->Class = cfg.Class;
    asset->Response = cfg.Response;
    for (const auto& [cls, text] : cfg.DefaultRates) {
      auto rate = config::ParseRate(text);
      if (!rate) return Fail(Wrapf(rate.error(), "asset {}: default_rates[{}]", cfg.Name, cls));
      asset->defaults[cls] = *rate;
    }
    for (const config::AssetService& svc : cfg.Services) {
      ClassRates rates;
      for (const auto& [cls, text] : svc.Rates) {
        auto rate = config::ParseRate(text);
        if (!rate) {
          return Fail(Wrapf(rate.error(), "asset {}: services[dport={}].rates[{}]", cfg.Name,
                            svc.DPort, cls));
        }
        rates[cls] = *rate;
      }
      asset->perDport.insert_or_assign(svc.DPort, std::move(rates));
    }
    for (const std::string& text : cfg.Prefixes) {
      auto prefix = Prefix::Parse(text);
      if (!prefix) return Fail(Wrapf(prefix.error(), "asset {}: prefix {}", cfg.Name, Quote(text)));
      // The asset is appended only after this loop, so size() + 1 is its own one-based number:
      // prefixes of the first asset carry 1, which Lookup maps to index 0.
      entries.push_back({*prefix, uint32_t(reg.assets_.size() + 1)});
    }
    reg.assets_.push_back(std::move(asset));
  }
  // The highest number in entries is at most the asset count, so this check before Build keeps
  // every value within the trie's limit; exactly kMaxValue assets still pass.
  if (reg.assets_.size() > PrefixTrie::kMaxValue) return Fail(Error("too many assets"));
  reg.byPrefix_ = PrefixTrie::Build(entries);
  return reg;
}

const Asset* Registry::Lookup(const IpAddr& addr) const {
  const uint32_t v = byPrefix_.Lookup(addr);
  return v == PrefixTrie::kNone ? nullptr : assets_[v - 1].get();
}

std::optional<double> Registry::RateMbps(const Asset* asset, uint16_t dport,
                                         std::string_view cls) const {
  if (asset == nullptr) return std::nullopt;
  // Lets both finds below search the string-keyed maps without building a std::string per call.
  const absl::string_view key(cls.data(), cls.size());  // absl's own string_view type
  if (auto svc = asset->perDport.find(dport); svc != asset->perDport.end()) {
    if (auto it = svc->second.find(key); it != svc->second.end()) return it->second;
  }
  if (auto it = asset->defaults.find(key); it != asset->defaults.end()) return it->second;
  return std::nullopt;
}

}  // namespace velmora::assets
