#include "engine/input/input_policy.hpp"

#include <algorithm>

namespace wendlo::engine {
namespace {

void clampPosition(InputEvent& event, int64_t width, int64_t height) {
  event.X = std::clamp<int64_t>(event.X, 0, width - 1);
  event.Y = std::clamp<int64_t>(event.Y, 0, height - 1);
}

}  // namespace

SanitizedInput sanitizeInput(const InputEvent& event, int64_t width, int64_t height) {
  InputEvent out = event;
  if (event.Kind == kKeyInput) {
    if (event.Key < 1 || event.Key > 255) return {event, false};
  } else if (event.Kind == kMoveInput) {
    if (width <= 0 || height <= 0) return {event, false};
    clampPosition(out, width, height);
  } else if (event.Kind == kWheelInput) {
    if (event.Delta == 0) return {event, false};
    out.Delta = std::clamp<int64_t>(event.Delta, -kMaxWheelDelta, kMaxWheelDelta);
  } else if (event.Kind == kButtonInput) {
    if (event.Button < 1 || event.Button > 3) return {event, false};
    if (width > 0 && height > 0) clampPosition(out, width, height);
  } else {
    return {event, false};
  }
  return {out, true};
}

}  // namespace wendlo::engine
