// The stream producer: full frame, strips or pointer-first tile batches.

#include <algorithm>

#include "engine/session/wire.hpp"
#include "engine/stream/stream.hpp"

namespace wendlo::engine {
namespace {

// dirty followed by extra, without empty rectangles or repeats; dirty alone when extra is empty.
std::vector<Rect> withExtra(std::vector<Rect> dirty, std::span<const Rect> extra) {
  if (extra.empty()) return dirty;
  std::vector<Rect> all;
  all.reserve(dirty.size() + extra.size());
  auto add = [&](const Rect& r) {
    if (!rectEmpty(r) && std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
  };
  for (const Rect& r : dirty) add(r);
  for (const Rect& r : extra) add(r);
  return all;
}

Error emitStrips(RGBAView image, int quality, const StreamEmit& emit) {
  for (const Rect& strip : stripRects(image.width, image.height, kStripCount)) {
    auto jpeg = encodeJPEG(image.sub(strip), quality);
    if (!jpeg) return jpeg.error();
    const encodedTile tile{strip.minX, strip.minY, strip.maxX - strip.minX, strip.maxY - strip.minY, *jpeg};
    if (Error e = emit(marshalBinaryTiles(image.width, image.height, {&tile, 1}), strip, true)) return e;
  }
  return {};
}

Error emitTileBatches(RGBAView image, std::vector<Rect> rects, int quality, const StreamEmit& emit) {
  const auto focus = focusPixel(image.width, image.height);
  const int64_t fx = focus.first;
  const int64_t fy = focus.second;
  std::stable_sort(rects.begin(), rects.end(),
                   [&](const Rect& a, const Rect& b) { return rectFocusDist(a, fx, fy) < rectFocusDist(b, fx, fy); });
  size_t at = 0;
  for (size_t n : tileBatchSizes(rects.size())) {
    std::span<const Rect> batch(rects.data() + at, n);
    at += n;
    auto tiles = encodeTiles(image, batch, quality);
    if (!tiles) return tiles.error();
    if (Error e = emit(marshalBinaryTiles(image.width, image.height, tiles->tiles), boundsOf(batch), false)) return e;
  }
  return {};
}

}  // namespace

Error forEachStreamPart(RGBAView image, const RGBAImage* previous, int quality, bool full, std::span<const Rect> extra,
                        const StreamEmit& emit, const ChangeHint& changed) {
  if (image.empty()) return errEmptyCapture();
  if (!emit) return errMissingEmitter();
  const int w = image.width;
  const int h = image.height;

  if (full || previous == nullptr || previous->width != w || previous->height != h) {
    auto payload = encodeFullFrame(image, quality);
    if (!payload) return payload.error();
    return emit(std::move(*payload), Rect{0, 0, w, h}, true);
  }

  std::vector<Rect> rects = withExtra(dirtyTiles(previous->view(), image, changed), extra);
  if (rects.empty()) return {};

  int64_t covered = 0;
  for (const Rect& r : rects) covered += rectArea(r);
  double coverage = static_cast<double>(covered) / (static_cast<double>(w) * static_cast<double>(h));
  if (coverage >= kStripCoverage || rects.size() > kStripRectCount) return emitStrips(image, quality, emit);
  return emitTileBatches(image, std::move(rects), quality, emit);
}

}  // namespace wendlo::engine
