// The cluster section of the configuration: how a node joins a cluster that
// splits intake and analysis by key over a message stream.
//
// ClusterConfig is resolved from the `cluster` section by config::Load (the
// retention parsed, defaults filled in) and validated with the rest of the
// configuration. Without the section the daemon runs alone, as it always
// did. The server URLs may carry a user and password: nothing here puts
// them into a message. Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace velmora::config {

// The roles a node can take.
inline constexpr std::string_view kClusterRoles[] = {"intake", "analyzer"};

// `cluster`.
struct ClusterConfig {
  bool Enabled = false;    // the section is present
  std::string NatsURL;     // `nats_url`: one or more servers, comma-separated (secret)
  std::string Role;        // `role`: "intake" or "analyzer"
  int64_t Partitions = 0;  // `partitions`: 64 after Load when absent; fixed for a stream's life
  std::string Stream;      // `stream`: "VELMORA_FLOWS" after Load when absent
  Duration Retention{0};   // `retention`: 15m after Load when absent
  std::string Node;        // `node`: the instance after Load when absent

  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;
};

}  // namespace velmora::config
