// The response section of the configuration: the mitigation orchestrator's
// settings and its per-class ladders of rungs.
//
// RespondConfig is resolved from the `respond` section by config::Load (the
// durations are parsed and defaulted there) and validated with the rest of the
// configuration. The orchestrator keeps its own copy. Plain values; safe to
// share read-only between threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/duration.h"

namespace velmora::config {

// A service reached over HTTP with a bearer token: the policy service
// (`enactor`) and the signalling service (`respond.sontrel`).
struct EnactorConfig {
  std::string URL;    // `url`: base URL
  std::string Token;  // `token`: bearer token

  friend bool operator==(const EnactorConfig&, const EnactorConfig&) = default;
};

// One step of a mitigation ladder.
struct RungSpec {
  std::string Rung;  // `rung`: "bng-acl", "flowspec", "flowspec-rate", "rtbh" or "dst-block"
  std::string Gate;  // `gate`: "auto" (engaged at once) or "approve" (needs an operator)

  friend bool operator==(const RungSpec&, const RungSpec&) = default;
};

// `respond`. After Load the durations hold their defaults when they were not
// written (Linger 5m, ReconcileInterval 1m, HoldDown 2m) and are always > 0.
struct RespondConfig {
  bool Enabled = false;           // `enabled`: the response axis (requires the attack axis)
  bool DryRun = false;            // `dry_run`: record and change state, announce and send nothing
  Duration Linger{0};             // `linger`: wait after an attack's end before withdrawing
  Duration ReconcileInterval{0};  // `reconcile_interval`: period of the reconcile loop
  Duration HoldDown{0};           // `hold_down`: wait after an engagement before the next rung
  std::string AdminListen;        // `admin_listen`: host:port of the admin API
  std::string AdminToken;         // `admin_token`: bearer token of the admin API
  EnactorConfig Sontrel;          // `sontrel`: the signalling service; no client when URL is empty
  // `templates`: attack class ("volumetric-bps", "volumetric-pps", "syn-flood",
  // "reflection") to its ordered ladder. The map's order carries no meaning.
  std::map<std::string, std::vector<RungSpec>> Templates;

  friend bool operator==(const RespondConfig&, const RespondConfig&) = default;
};

}  // namespace velmora::config
