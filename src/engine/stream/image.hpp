#pragma once
// RGBA images of the host's screen: 4 bytes per pixel (R, G, B, A), origin at the
// top-left, each image with its own row stride. RGBAImage owns its bytes; RGBAView
// borrows them (a whole image or a rectangle of one) and is only as valid as they are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/stream/rect.hpp"

namespace wendlo::engine {

struct RGBAView {
  const uint8_t* data = nullptr;  // null: no image
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row

  bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
  const uint8_t* row(int y) const { return data + static_cast<size_t>(y) * static_cast<size_t>(stride); }
  // The part of the image inside r; r must lie within the image.
  RGBAView sub(const Rect& r) const {
    return {row(static_cast<int>(r.minY)) + 4 * static_cast<size_t>(r.minX), static_cast<int>(r.maxX - r.minX),
            static_cast<int>(r.maxY - r.minY), stride};
  }
};

struct RGBAImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pix;

  bool empty() const { return width <= 0 || height <= 0; }
  uint8_t* row(int y) { return pix.data() + static_cast<size_t>(y) * static_cast<size_t>(stride); }
  const uint8_t* row(int y) const { return pix.data() + static_cast<size_t>(y) * static_cast<size_t>(stride); }
  RGBAView view() const { return {empty() ? nullptr : pix.data(), width, height, stride}; }

  // Makes this a w × h image with packed rows; the buffer is replaced only when the size
  // changes, and the pixels are then undefined. Sizes below 0 count as 0.
  void resize(int w, int h) {
    w = w < 0 ? 0 : w;
    h = h < 0 ? 0 : h;
    if (w == width && h == height && stride == 4 * w) return;
    width = w;
    height = h;
    stride = 4 * w;
    pix = std::vector<uint8_t>(static_cast<size_t>(stride) * static_cast<size_t>(h));
  }
};

// Copies the pixels inside areas (cut to width × height) between two images of that size
// with 4-byte pixels; the rest of dst is left alone.
inline void copyPixelAreas(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int64_t width,
                           int64_t height, std::span<const Rect> areas) {
  for (const Rect& a : areas) {
    const int64_t x0 = std::max<int64_t>(a.minX, 0), x1 = std::min(a.maxX, width);
    const int64_t y0 = std::max<int64_t>(a.minY, 0), y1 = std::min(a.maxY, height);
    if (x0 >= x1) continue;
    for (int64_t y = y0; y < y1; ++y) {
      std::memcpy(dst + y * dstStride + 4 * x0, src + y * srcStride + 4 * x0, static_cast<size_t>(4 * (x1 - x0)));
    }
  }
}

}  // namespace wendlo::engine
