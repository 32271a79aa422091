#include "compare/textures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace wendlo::bench {
namespace {

// A well-mixed 32-bit hash, for grain and blob colours that repeat from run to run.
uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9e3779b1u ^ (b + 0x7f4a7c15u) * 0x85ebca6bu ^ (c + 0x165667b1u) * 0xc2b2ae35u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

uint32_t rgb(int r, int g, int b) {
  return (uint32_t{clampByte(r)} << 16) | (uint32_t{clampByte(g)} << 8) | clampByte(b);
}

// sin over one turn of 1024 steps, scaled to -127 ... 127.
const std::array<int, 1024>& sineTable() {
  static const std::array<int, 1024> table = [] {
    std::array<int, 1024> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<int>(std::lround(127.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 1024.0)));
    }
    return t;
  }();
  return table;
}

int wave(int at) { return sineTable()[static_cast<size_t>(at) & 1023]; }

}  // namespace

std::vector<uint32_t> texturedScreen(int width, int height, int phase) {
  std::vector<uint32_t> out(static_cast<size_t>(width) * height);
  const int p = phase * 37;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int broad = wave(x / 2 + p) + wave(y * 2 / 3 - p) + wave((x + y) / 3 + 2 * p);
      const int fine = wave(x * 40 + y * 13) / 6 + wave(y * 37 - x * 7) / 8;
      const int grain =
          static_cast<int>(mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(phase)) & 15) -
          8;
      const int base = 128 + broad / 3 + fine + grain;
      out[static_cast<size_t>(y) * width + x] =
          rgb(base + wave(x / 3 + p) / 3, base + wave(y / 2 + 300 - p) / 3, base + wave((x - y) / 4 + 600) / 3);
    }
  }
  return out;
}

std::vector<uint32_t> noiseFrame(int width, int height, int frame) {
  constexpr int kCell = 24;
  const int cols = width / kCell + 2;
  const int rows = height / kCell + 2;
  std::vector<uint32_t> grid(static_cast<size_t>(cols) * rows);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      grid[static_cast<size_t>(r) * cols + c] =
          mix(static_cast<uint32_t>(c), static_cast<uint32_t>(r), static_cast<uint32_t>(frame) + 1000);
    }
  }
  auto channel = [](uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xff); };
  std::vector<uint32_t> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const int r = y / kCell;
    const int fy = y % kCell;
    for (int x = 0; x < width; ++x) {
      const int c = x / kCell;
      const int fx = x % kCell;
      const uint32_t a = grid[static_cast<size_t>(r) * cols + c];
      const uint32_t b = grid[static_cast<size_t>(r) * cols + c + 1];
      const uint32_t d = grid[static_cast<size_t>(r + 1) * cols + c];
      const uint32_t e = grid[static_cast<size_t>(r + 1) * cols + c + 1];
      const int grain =
          static_cast<int>(mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(frame)) & 31) -
          16;
      int v[3];
      for (int k = 0; k < 3; ++k) {
        const int top = channel(a, 8 * k) * (kCell - fx) + channel(b, 8 * k) * fx;
        const int bottom = channel(d, 8 * k) * (kCell - fx) + channel(e, 8 * k) * fx;
        v[k] = (top * (kCell - fy) + bottom * fy) / (kCell * kCell) + grain;
      }
      out[static_cast<size_t>(y) * width + x] = rgb(v[2], v[1], v[0]);
    }
  }
  return out;
}

std::vector<uint32_t> windowPicture(int width, int height) {
  constexpr int kTitle = 28;
  constexpr int kLine = 18;
  std::vector<uint32_t> out(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t px;
      if (y < kTitle) {
        px = rgb(60 + x * 80 / width, 70 + y * 2, 150 + x * 60 / width);
      } else {
        // Light page; words of dark marks on every line, their lengths varying line to line.
        const int line = (y - kTitle) / kLine;
        const int inLine = (y - kTitle) % kLine;
        const uint32_t h = mix(static_cast<uint32_t>(x / 9), static_cast<uint32_t>(line), 7);
        const bool ink = inLine >= 5 && inLine < 14 && x > 12 && x < width - 12 && (h % 7) != 0 &&
                         ((x * 7 + inLine * 3 + static_cast<int>(h)) % 5) < 3;
        px = ink ? rgb(30, 30, 40) : rgb(244 - y / 16, 242 - x / 24, 236);
      }
      out[static_cast<size_t>(y) * width + x] = px;
    }
  }
  return out;
}

}  // namespace wendlo::bench
