// Builds configuration documents for tests: a valid base, section by section,
// with rows replacing or removing whole top-level sections.
#pragma once

#include <map>
#include <string>

namespace velmora::config::testing {

// Top-level key to its YAML text (the whole "key: ..." block).
using Sections = std::map<std::string, std::string>;

// The smallest valid configuration, attack axis off.
inline Sections BaseSections() {
  return {
      {"instance", "instance: lab\n"},
      {"listen_addr", "listen_addr: \":4739\"\n"},
      {"senders", "senders:\n  - ip: 127.0.0.1\n    name: lab-router\n"},
      {"enactor", "enactor:\n  url: http://127.0.0.1:8080\n  token: secret\n"},
  };
}

// The base with the attack axis on and a database.
inline Sections AttackSections() {
  Sections s = BaseSections();
  s["attack"] = "attack:\n  volumetric:\n    floor_mbps: 100\n";
  s["database"] = "database:\n  dsn: postgres://velmora@127.0.0.1/velmora\n";
  return s;
}

// base with every override applied; an empty override text removes the section.
inline std::string Doc(Sections base, const Sections& overrides = {}) {
  for (const auto& [k, v] : overrides) {
    if (v.empty()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  std::string out;
  for (const auto& [k, v] : base) out += v;
  return out;
}

}  // namespace velmora::config::testing
