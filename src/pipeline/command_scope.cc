/*
 * Builds command scopes from keys. The two builders that take a snapshot share one switch on its
 * Source for the target fields, then set the direction themselves; the third has only the key's
 * text and finds the target by parsing it.
 */
#include "pipeline/command_scope.h"

#include "base/ip.h"

namespace velmora::pipeline {

namespace {

constexpr std::string_view kFromSrc = "from-src";
constexpr std::string_view kToDst = "to-dst";

}  // namespace

std::string repAddr(const window::KeyStats& snap, const groups::Key& key) {
  // Without a valid address the key's text goes into IP, so a fold's IP and Prefix are then the
  // same string.
  if (!snap.RepAddr.IsValid()) return key;
  return snap.RepAddr.ToString();
}

void setScopeTarget(enact::Scope& s, const groups::Key& key, const window::KeyStats& snap,
                    bool assetByAddr) {
  switch (snap.Source) {
    case groups::Source::kFold:
      s.IP = repAddr(snap, key);
      s.Prefix = key;
      break;
    case groups::Source::kEnrichment:
      s.IP = repAddr(snap, key);
      s.Group = key;
      break;
    case groups::Source::kAsset:
      // On the attack axis an asset's key is "asset:" plus its name, not an address, hence the
      // flag.
      s.IP = assetByAddr ? repAddr(snap, key) : key;
      break;
    default:
      s.IP = key;
      break;
  }
}

enact::Scope scopeFor(const groups::Key& key, const decide::Decision& d,
                      const window::KeyStats& snap) {
  enact::Scope s;
  setScopeTarget(s, key, snap, /*assetByAddr=*/false);
  s.Direction = kFromSrc;
  if (d.Action != kSetRateProfile) s.Service = d.Service;
  return s;
}

bool rateProfileScopeMissing(std::string_view action, const enact::Scope& scope) {
  return action == kSetRateProfile && scope.Group.empty();
}

enact::Scope attackScopeFor(const groups::Key& key, const window::KeyStats& snap) {
  enact::Scope s;
  setScopeTarget(s, key, snap, /*assetByAddr=*/true);
  s.Direction = kToDst;
  return s;
}

enact::Scope scopeFromKey(const groups::Key& key) {
  enact::Scope s;
  if (Result<IpAddr> a = IpAddr::Parse(key)) {
    s.IP = a->ToString();
  } else if (Result<Prefix> p = Prefix::Parse(key)) {
    s.IP = p->addr().ToString();
    s.Prefix = p->ToString();
  } else {
    s.Group = key;
  }
  s.Direction = kToDst;
  return s;
}

}  // namespace velmora::pipeline
