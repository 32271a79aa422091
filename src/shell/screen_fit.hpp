#pragma once
// Where a remote frame is drawn in the screen view: the largest scale at which the whole
// frame fits (enlarging as well as reducing), centred.

#include <cstdint>
#include <optional>

#include "shell/geometry.hpp"

namespace wendlo::shell {

// Nothing for a frame without pixels.
std::optional<nsRect> fitFrame(const nsRect& bounds, int64_t frameWidth, int64_t frameHeight);

}  // namespace wendlo::shell
