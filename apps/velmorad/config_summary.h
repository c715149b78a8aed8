// What a loaded configuration puts in force, as one start-up log line: the
// counts of customer prefixes, assets and senders, the detectors that can
// fire, and whether the attack axis and the response are on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"

namespace velmora::daemon {

// The detectors that can fire, in the configuration's order: a detection
// detector with a threshold above 0 (and, for smtp and bruteforce, a port to
// count), rate_overage with a profile; on the attack axis, when it is on,
// volumetric always, syn_flood and reflection with their thresholds.
std::vector<std::string> DetectorsOn(const config::Config& cfg);

// The attributes of the "configuration in force" line; resumedOpen is the
// number of open attacks the tracker resumed from the database (0 with the
// attack axis off).
log::Attrs ConfigInForce(const config::Config& cfg, int64_t resumedOpen);

}  // namespace velmora::daemon
