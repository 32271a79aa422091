#pragma once
// The controller's picture as a PNG file, so that scripts and tests can compare exact
// pixels. 8-bit RGB, no interlace; the image data is stored without compression.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/view/canvas.hpp"

namespace wendlo::app {

// The PNG file's bytes for a BGRA picture (alpha is dropped).
std::vector<uint8_t> encodePNG(const engine::RemoteFrame& frame);

// Writes the file through a ".tmp" file and a rename, so a reader never sees half of it.
Error writePNG(const std::string& path, const engine::RemoteFrame& frame);

}  // namespace wendlo::app
