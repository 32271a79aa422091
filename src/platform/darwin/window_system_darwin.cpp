#include "platform/window_system.hpp"

namespace wendlo::platform {

bool windowSystemAvailable() { return true; }

std::optional<uint16_t> windowKeyCodeToMac(uint16_t keyCode) { return keyCode; }

}  // namespace wendlo::platform
