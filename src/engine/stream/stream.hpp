#pragma once
// What the host sends of each captured screen image: changed 128 × 128 tiles found by
// exact byte comparison, coded as JPEG nearest to the remote pointer first; twelve
// full-width strips when much changed; one full frame for a first image, a size change
// or a forced refresh. Encoders return bytes; the caller's emit function queues them.
//
// Threading: everything here is a pure function of its arguments except focusPixel and
// forEachStreamPart, which read the pointer note under its mutex, and the JPEG encoders,
// whose pooled state may be used from several threads at once.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "engine/session/wire.hpp"
#include "engine/stream/image.hpp"
#include "engine/stream/rect.hpp"
#include "engine/stream/tuning.hpp"

namespace wendlo::engine {

// "empty screen capture"
Error errEmptyCapture();
// "missing stream emitter"
Error errMissingEmitter();

// The grid tiles whose bytes differ, top to bottom and left to right; the last column
// and row are cut to the image edge. Empty when either image is missing or the sizes differ.
// Only tiles touching `within` are compared: the caller knows the rest is equal.
std::vector<Rect> dirtyTiles(RGBAView previous, RGBAView current, const ChangeHint& within = {});

// Makes previous a byte copy of current; its buffer is replaced only when the size differs.
// With the same size, only the areas of `changed` are copied: the caller knows the rest is equal.
void copyRGBA(RGBAImage& previous, RGBAView current, const ChangeHint& changed = {});

// A baseline 4:2:0 JPEG of the image. The quality is clamped to kMinJPEGQuality ...
// kMaxJPEGQuality and lowered by kJPEGQualityStep while the result exceeds the wire's
// kMaxJpegBytes (so it may end one step below the floor); a result still too large is
// returned as it is. An encoder error comes back unchanged.
Result<std::vector<uint8_t>> encodeJPEG(RGBAView image, int quality);

// The quality to try after a JPEG of `bytes` at `quality`; 0 when the result stands.
int retryJPEGQuality(int quality, size_t bytes);

// JPEGs of several rectangles: tiles[i] is rects[i] and borrows jpegs[i]. Moving the
// batch keeps the borrowed bytes in place.
struct TileBatch {
  std::vector<std::vector<uint8_t>> jpegs;
  std::vector<encodedTile> tiles;
};

// One JPEG per rectangle, in order. Every rectangle must lie inside the image.
Result<TileBatch> encodeTiles(RGBAView image, std::span<const Rect> rects, int quality);

// The full-frame payload: 0x01, width and height (16-bit little-endian), then the JPEG.
Result<std::vector<uint8_t>> encodeFullFrame(RGBAView image, int quality);

// Receives each payload as soon as it is encoded, with the screen area it repaints and
// whether it counts as a full refresh. An error stops the producer, which returns it.
using StreamEmit = std::function<Error(std::vector<uint8_t> payload, const Rect& area, bool isFull)>;

// The producer: decides between a full frame, strips and pointer-first tile batches for
// image against previous (null: none) and emits the payloads. extra are areas whose
// earlier parts were dropped and must be sent again; changed says where image may differ
// from previous.
Error forEachStreamPart(RGBAView image, const RGBAImage* previous, int quality, bool full, std::span<const Rect> extra,
                        const StreamEmit& emit, const ChangeHint& changed = {});

// n full-width bands, n clamped to 1 ... height; band i spans rows height·i/n ... height·(i+1)/n.
std::vector<Rect> stripRects(int64_t width, int64_t height, int n);

// The smallest rectangle holding every non-empty one; (0, 0, 0, 0) when there is none.
Rect boundsOf(std::span<const Rect> rects);

// Each rectangle cut to bounds; empty results are dropped, the order is kept.
std::vector<Rect> clipRects(std::span<const Rect> rects, const Rect& bounds);

// Squared distance from the rectangle's centre (halves truncated) to (fx, fy).
int64_t rectFocusDist(const Rect& r, int64_t fx, int64_t fy);

// The pointer note mapped into a width × height image.
std::pair<int64_t, int64_t> focusPixel(int64_t width, int64_t height);

// The sizes of consecutive tile batches for n rectangles: 1, 2, 4, 8, 16, 16, ... with
// the last one taking what is left.
std::vector<size_t> tileBatchSizes(size_t n);

inline bool rectEmpty(const Rect& r) { return r.maxX <= r.minX || r.maxY <= r.minY; }
inline int64_t rectArea(const Rect& r) { return rectEmpty(r) ? 0 : (r.maxX - r.minX) * (r.maxY - r.minY); }

}  // namespace wendlo::engine
