#include "shell/pixels.hpp"

#include <cstring>

namespace wendlo::shell {

void bgraToOpaqueRgba(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src + static_cast<size_t>(y) * srcStride;
    uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
    // A word at a time; the compiler makes vectors of it.
    for (int x = 0; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, in + 4 * x, 4);
      const uint32_t swapped = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
      std::memcpy(out + 4 * x, &swapped, 4);
    }
  }
}

}  // namespace wendlo::shell
