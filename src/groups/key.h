// Keys and how they were formed.
//
// A Key is the text under which flows are counted: an address, a folded IPv6
// prefix ("2001:db8:12::/48"), a customer group id, or "asset:<name>". Meta says
// how the key was formed: (Kind, Source) = (single, single), (group, fold),
// (group, enrichment) or (group, asset). Plain values, copied with every flow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::groups {

using Key = std::string;

// "single" or "group". kNone is the empty value of a snapshot of an unknown key.
enum class Kind : uint8_t { kNone, kSingle, kGroup };
// "single", "fold", "enrichment" or "asset".
enum class Source : uint8_t { kNone, kSingle, kFold, kEnrichment, kAsset };

constexpr std::string_view KindText(Kind k) {
  switch (k) {
    case Kind::kSingle:
      return "single";
    case Kind::kGroup:
      return "group";
    case Kind::kNone:
      break;
  }
  return "";
}

constexpr std::string_view SourceText(Source s) {
  switch (s) {
    case Source::kSingle:
      return "single";
    case Source::kFold:
      return "fold";
    case Source::kEnrichment:
      return "enrichment";
    case Source::kAsset:
      return "asset";
    case Source::kNone:
      break;
  }
  return "";
}

struct Meta {
  Kind kind = Kind::kNone;
  Source source = Source::kNone;
  friend bool operator==(const Meta&, const Meta&) = default;
};

inline constexpr Meta kSingleMeta{Kind::kSingle, Source::kSingle};
inline constexpr Meta kFoldMeta{Kind::kGroup, Source::kFold};
inline constexpr Meta kEnrichmentMeta{Kind::kGroup, Source::kEnrichment};
inline constexpr Meta kAssetMeta{Kind::kGroup, Source::kAsset};

}  // namespace velmora::groups
