// Tile geometry: change detection on the 128 × 128 grid and the rectangle helpers.

#include <algorithm>
#include <cstring>

#include "engine/input/input_event.hpp"
#include "engine/input/input_signals.hpp"
#include "engine/stream/stream.hpp"

namespace wendlo::engine {

Error errEmptyCapture() { return Error("empty screen capture"); }
Error errMissingEmitter() { return Error("missing stream emitter"); }

namespace {

// Which grid tiles touch the hinted areas, row by row; every tile when the hint says everywhere.
std::vector<bool> tilesToCompare(int columns, int rows, int w, int h, const ChangeHint& within) {
  std::vector<bool> marked(static_cast<size_t>(columns) * static_cast<size_t>(rows), within.everywhere);
  if (within.everywhere) return marked;
  for (const Rect& r : clipRects(within.areas, Rect{0, 0, w, h})) {
    for (int64_t ty = r.minY / kTileSize; ty <= (r.maxY - 1) / kTileSize; ++ty) {
      for (int64_t tx = r.minX / kTileSize; tx <= (r.maxX - 1) / kTileSize; ++tx) {
        marked[static_cast<size_t>(ty * columns + tx)] = true;
      }
    }
  }
  return marked;
}

}  // namespace

std::vector<Rect> dirtyTiles(RGBAView previous, RGBAView current, const ChangeHint& within) {
  std::vector<Rect> dirty;
  if (previous.empty() || current.empty()) return dirty;
  if (previous.width != current.width || previous.height != current.height) return dirty;
  const int w = current.width;
  const int h = current.height;
  const int columns = (w + kTileSize - 1) / kTileSize;
  const std::vector<bool> compare = tilesToCompare(columns, (h + kTileSize - 1) / kTileSize, w, h, within);
  for (int y = 0; y < h; y += kTileSize) {
    const int th = std::min(kTileSize, h - y);
    for (int x = 0; x < w; x += kTileSize) {
      if (!compare[static_cast<size_t>((y / kTileSize) * columns + x / kTileSize)]) continue;
      const int tw = std::min(kTileSize, w - x);
      const size_t offset = 4 * static_cast<size_t>(x);
      const size_t bytes = 4 * static_cast<size_t>(tw);
      for (int row = y; row < y + th; ++row) {
        if (std::memcmp(previous.row(row) + offset, current.row(row) + offset, bytes) != 0) {
          dirty.push_back({x, y, x + tw, y + th});
          break;
        }
      }
    }
  }
  return dirty;
}

void copyRGBA(RGBAImage& previous, RGBAView current, const ChangeHint& changed) {
  if (current.empty()) return;
  if (!changed.everywhere && previous.width == current.width && previous.height == current.height) {
    copyPixelAreas(previous.pix.data(), previous.stride, current.data, current.stride, current.width, current.height,
                   changed.areas);
    return;
  }
  previous.resize(current.width, current.height);
  const size_t bytes = 4 * static_cast<size_t>(current.width);
  if (current.stride == previous.stride) {
    std::memcpy(previous.pix.data(), current.data, bytes + static_cast<size_t>(current.height - 1) * current.stride);
    return;
  }
  for (int y = 0; y < current.height; ++y) std::memcpy(previous.row(y), current.row(y), bytes);
}

std::vector<Rect> stripRects(int64_t width, int64_t height, int n) {
  std::vector<Rect> strips;
  int64_t count = std::min<int64_t>(std::max(n, 1), height);
  for (int64_t i = 0; i < count; ++i) {
    int64_t y0 = height * i / count;
    int64_t y1 = height * (i + 1) / count;
    if (y0 < y1) strips.push_back({0, y0, width, y1});
  }
  return strips;
}

Rect boundsOf(std::span<const Rect> rects) {
  Rect bound;
  for (const Rect& r : rects) {
    if (rectEmpty(r)) continue;
    if (rectEmpty(bound)) {
      bound = r;
      continue;
    }
    bound = {std::min(bound.minX, r.minX), std::min(bound.minY, r.minY), std::max(bound.maxX, r.maxX),
             std::max(bound.maxY, r.maxY)};
  }
  return bound;
}

std::vector<Rect> clipRects(std::span<const Rect> rects, const Rect& bounds) {
  std::vector<Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) {
    Rect c{std::max(r.minX, bounds.minX), std::max(r.minY, bounds.minY), std::min(r.maxX, bounds.maxX),
           std::min(r.maxY, bounds.maxY)};
    if (!rectEmpty(c)) out.push_back(c);
  }
  return out;
}

int64_t rectFocusDist(const Rect& r, int64_t fx, int64_t fy) {
  int64_t cx = (r.minX + r.maxX) / 2;
  int64_t cy = (r.minY + r.maxY) / 2;
  return (cx - fx) * (cx - fx) + (cy - fy) * (cy - fy);
}

std::pair<int64_t, int64_t> focusPixel(int64_t width, int64_t height) {
  auto [px, py] = pointerNote();
  return {px * std::max<int64_t>(width, 1) / kInputSpace, py * std::max<int64_t>(height, 1) / kInputSpace};
}

std::vector<size_t> tileBatchSizes(size_t n) {
  std::vector<size_t> sizes;
  size_t batch = 1;
  while (n > 0) {
    size_t take = std::min(batch, n);
    sizes.push_back(take);
    n -= take;
    if (batch < kLargestTileBatch) batch *= 2;
  }
  return sizes;
}

}  // namespace wendlo::engine
