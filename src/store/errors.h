// The store's errors that callers tell apart by identity.
#pragma once

#include "base/error.h"

namespace velmora::store {

// The cause in MitigationByID's error when no such mitigation exists.
inline constexpr Sentinel kNoRows{"no rows in result set"};

// Every call after Close fails with this error.
inline constexpr Sentinel kClosed{"store closed"};

}  // namespace velmora::store
