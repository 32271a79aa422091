#include "compare/picture_compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace wendlo::bench {
namespace {

uint32_t pixelAt(const engine::RemoteFrame& f, int64_t x, int64_t y) {
  const uint8_t* p = f.BGRA.data() + y * f.stride() + 4 * x;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

constexpr double kMaxSamples = 1000;

int channel(uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xff); }

}  // namespace

std::vector<uint32_t> sampleArea(const engine::RemoteFrame& picture, const Area& area, int screenWidth,
                                 int screenHeight) {
  std::vector<uint32_t> out;
  if (picture.Width < 1 || picture.Height < 1 ||
      picture.BGRA.size() < static_cast<size_t>(picture.stride() * picture.Height)) {
    return out;
  }
  const int step = std::max(1, static_cast<int>(std::ceil(std::sqrt(double{1} * area.w * area.h / kMaxSamples))));
  for (int y = area.y; y < area.y + area.h; y += step) {
    const int64_t py = std::min<int64_t>(picture.Height - 1, int64_t{y} * picture.Height / screenHeight);
    for (int x = area.x; x < area.x + area.w; x += step) {
      const int64_t px = std::min<int64_t>(picture.Width - 1, int64_t{x} * picture.Width / screenWidth);
      out.push_back(pixelAt(picture, px, py));
    }
  }
  return out;
}

bool areaChanged(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after, int step, int pixels) {
  if (before.size() != after.size()) return true;
  int changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(channel(before[i], shift) - channel(after[i], shift)) > step) {
        if (++changed >= pixels) return true;
        break;
      }
    }
  }
  return false;
}

double pictureQuality(const engine::RemoteFrame& picture, const uint32_t* screen, int width, int height) {
  if (picture.Width < 1 || picture.Height < 1 || width < 1 || height < 1) return 0;
  const double sx = static_cast<double>(picture.Width) / width;
  const double sy = static_cast<double>(picture.Height) / height;
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    // Pixel centres, as a viewer scaling the picture up would place them.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(picture.Height - 1));
    const int64_t y0 = static_cast<int64_t>(fy);
    const int64_t y1 = std::min<int64_t>(y0 + 1, picture.Height - 1);
    const double wy = fy - static_cast<double>(y0);
    for (int x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(picture.Width - 1));
      const int64_t x0 = static_cast<int64_t>(fx);
      const int64_t x1 = std::min<int64_t>(x0 + 1, picture.Width - 1);
      const double wx = fx - static_cast<double>(x0);
      const uint32_t a = pixelAt(picture, x0, y0), b = pixelAt(picture, x1, y0);
      const uint32_t c = pixelAt(picture, x0, y1), d = pixelAt(picture, x1, y1);
      const uint32_t s = screen[static_cast<size_t>(y) * width + x];
      for (int shift : {0, 8, 16}) {
        const double top = channel(a, shift) * (1 - wx) + channel(b, shift) * wx;
        const double bottom = channel(c, shift) * (1 - wx) + channel(d, shift) * wx;
        const double diff = top * (1 - wy) + bottom * wy - channel(s, shift);
        sum += diff * diff;
      }
    }
  }
  const double mse = sum / (3.0 * width * height);
  return mse < 1e-9 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace wendlo::bench
