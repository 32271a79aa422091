#include "engine/scale.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wendlo::engine {

namespace {

// One source column pair and its weight for a destination column.
struct columnStep {
  uint32_t x0;  // byte offsets of the two source pixels in a row
  uint32_t x1;
  uint32_t fx;
};

}  // namespace

const RGBAImage& scaleRGBABilinear(RGBAImage& dst, const RGBAImage& src, int width, int height) {
  if (width == src.width && height == src.height) return src;
  dst.resize(width, height);
  const int sw = src.width;
  const int sh = src.height;
  if (sw <= 0 || sh <= 0 || width <= 0 || height <= 0) return dst;

  const int64_t dx = std::max(1, width - 1);
  const int64_t dy = std::max(1, height - 1);
  // Kept per thread so that scaling a frame allocates nothing once warmed up.
  thread_local std::vector<columnStep> columns;
  columns.resize(static_cast<size_t>(width));
  for (int j = 0; j < width; ++j) {
    int64_t sx = int64_t{sw - 1} * j * 256 / dx;
    int64_t x0 = sx / 256;
    int64_t x1 = std::min<int64_t>(x0 + 1, sw - 1);
    columns[j] = {static_cast<uint32_t>(4 * x0), static_cast<uint32_t>(4 * x1), static_cast<uint32_t>(sx % 256)};
  }

  for (int i = 0; i < height; ++i) {
    int64_t sy = int64_t{sh - 1} * i * 256 / dy;
    int y0 = static_cast<int>(sy / 256);
    int y1 = std::min(y0 + 1, sh - 1);
    const uint32_t fy = static_cast<uint32_t>(sy % 256);
    const uint8_t* r0 = src.row(y0);
    const uint8_t* r1 = src.row(y1);
    uint8_t* out = dst.row(i);
    for (int j = 0; j < width; ++j) {
      const columnStep c = columns[j];
      for (int ch = 0; ch < 3; ++ch) {
        uint32_t top = r0[c.x0 + ch] * (256 - c.fx) + r0[c.x1 + ch] * c.fx;
        uint32_t bottom = r1[c.x0 + ch] * (256 - c.fx) + r1[c.x1 + ch] * c.fx;
        out[4 * j + ch] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy) >> 16);
      }
      out[4 * j + 3] = 255;
    }
  }
  return dst;
}

}  // namespace wendlo::engine
