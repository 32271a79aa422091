#pragma once
// The window system as the desktop shell meets it.

#include <cstdint>
#include <optional>

namespace wendlo::platform {

// Whether a window can be shown: a display can be opened ($DISPLAY on Linux).
bool windowSystemAvailable();

// The macOS virtual key code for the key code AppKit reports. On macOS they are the same; on
// GNUstep it is the X key code (evdev numbering), translated here. Nothing for keys without
// a macOS code.
std::optional<uint16_t> windowKeyCodeToMac(uint16_t keyCode);

}  // namespace wendlo::platform
