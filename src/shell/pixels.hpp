#pragma once
// Pixel rows between the remote frame's layout and AppKit's bitmaps.

#include <cstddef>
#include <cstdint>

namespace wendlo::shell {

// Blue, green, red, alpha rows in; red, green, blue and an opaque alpha out, whatever the
// source alpha was.
void bgraToOpaqueRgba(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int width, int height);

}  // namespace wendlo::shell
