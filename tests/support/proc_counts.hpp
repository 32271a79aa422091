#pragma once
// What this process holds right now, from /proc: open descriptors and live threads.

#include <cstddef>

namespace wendlo::testing {

size_t openDescriptors();
size_t liveThreads();

}  // namespace wendlo::testing
