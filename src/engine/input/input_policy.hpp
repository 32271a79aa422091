#pragma once
// The sanitiser both ends apply to every input event before sending or injecting it.

#include <cstdint>

#include "engine/input/input_event.hpp"

namespace wendlo::engine {

// Ten wheel steps of 120.
inline constexpr int64_t kMaxWheelDelta = 1200;

struct SanitizedInput {
  InputEvent event;       // the input with positions and amounts in range; unchanged when rejected
  bool accepted = false;  // false when the event carries nothing to apply
};

// Pure. Width and height are the coordinate space the positions are clamped to; every
// caller in the program passes kInputSpace.
SanitizedInput sanitizeInput(const InputEvent& event, int64_t width, int64_t height);

}  // namespace wendlo::engine
