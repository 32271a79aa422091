#pragma once
// The process's soft limit on open descriptors. Desktop sessions often start with a low
// one (256 on macOS) although the hard limit allows far more; a host that serves several
// connections at once raises it at start.

#include <cstdint>

#include "core/result.hpp"

namespace wendlo::platform {

// Enough for every connection the host lets in at once, with room to spare.
inline constexpr uint64_t kWantedDescriptors = 8192;

// Raises the soft limit to `wanted`, or to the hard limit when that is lower; a soft limit
// already at least that high stays. Returns the soft limit in force afterwards.
Result<uint64_t> raiseDescriptorLimit(uint64_t wanted = kWantedDescriptors);

}  // namespace wendlo::platform
