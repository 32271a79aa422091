#pragma once
// The streaming policy's numbers, each defined once with the reason for its value: what the
// producer sends of a captured image, and how the frame loop paces and adapts itself.
// Limits of the wire format itself (payload and JPEG sizes) are in session/wire.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wendlo::engine {

// ---- What is sent of each image ----

// The change grid: a typed character dirties one tile, and a tile's JPEG is still large
// enough that its headers stay a small share of its bytes.
inline constexpr int kTileSize = 128;
// From 40 % of the screen changed, a few large strips code faster and smaller than the
// many tiles they replace.
inline constexpr double kStripCoverage = 0.4;
// More rectangles than this cost more in per-tile headers and encoder starts than strips,
// whatever their area.
inline constexpr size_t kStripRectCount = 256;
// Full-width bands (90 rows of a 1080p screen) let the controller paint a large change
// top-down while the rest is still on its way.
inline constexpr int kStripCount = 12;
// The tile nearest the pointer goes alone and batches double from there: the nearest
// change arrives first, and batches stop growing so none holds up the next for long.
inline constexpr size_t kLargestTileBatch = 16;

// Below this, text turns hard to read: a slow link costs capture size instead (streamAdapt).
inline constexpr int kMinJPEGQuality = 52;
// Above this, JPEGs grow fast for no visible gain.
inline constexpr int kMaxJPEGQuality = 95;
// A JPEG over the wire's limit is usually far over it; small steps would encode it many times.
inline constexpr int kJPEGQualityStep = 10;

// ---- How the frame loop paces itself ----

// 60 captures a second, the refresh rate of most displays; more would capture frames
// nobody sees.
inline constexpr std::chrono::nanoseconds kFramePeriod{16'666'666};
// Queued parts not written, or a link still queued, in 2 s mean a stalled link: capture
// anyway, so the picture catches up as soon as the link moves again.
inline constexpr std::chrono::seconds kDrainWait{2};
// Bytes in flight beyond what the path carries without a queue (delivery rate x least round
// trip) wait in the link ahead of the next picture, so the loop waits before capturing while
// more than this share of a round trip is queued: steps drawn meanwhile go out as one newer
// picture. The share lets what may be in flight grow by as much each round trip, so a fast
// link whose rate was measured on small updates still fills.
inline constexpr int64_t kQueuedRoundTripPercent = 25;
// Less in flight than this never holds a capture back: a link whose rate was measured on small
// updates only reads as slower than it is.
inline constexpr int64_t kLeastHeldInFlight = 16 * 1024;
// After input, look again every quarter frame, so the reaction shows soon after it is drawn.
inline constexpr std::chrono::milliseconds kRecaptureStep{4};
// Most programs draw their reaction to a click or key within this; later changes are
// picked up by the next cycles.
inline constexpr std::chrono::milliseconds kRecaptureWindow{40};
// A whole frame now and then repairs anything left stale, but only on a fast link, where
// it costs little.
inline constexpr std::chrono::seconds kFullRefreshInterval{2};
// The last part write took less than this: the link counts as fast (periodic full frames).
inline constexpr int64_t kFastWriteNs = 40'000'000;

// ---- How the frame loop adapts quality and capture size (streamAdapt) ----

// Where a session starts: sharp enough for text, and the common 1080p screen unscaled.
inline constexpr int64_t kStartQuality = 85;
inline constexpr int64_t kLargestCaptureWidth = 1920;
inline constexpr int64_t kLargestCaptureHeight = 1080;
// The smaller capture sizes, 16:9 like the largest, with 44 % and 28 % of its pixels.
inline constexpr int64_t kMiddleCaptureWidth = 1280;
inline constexpr int64_t kMiddleCaptureHeight = 720;
inline constexpr int64_t kSmallestCaptureWidth = 1024;
inline constexpr int64_t kSmallestCaptureHeight = 576;

// A part write slower than this delays the effect of the next input visibly: step down hard.
inline constexpr int64_t kSlowWriteNs = 80'000'000;
inline constexpr int64_t kSlowQualityStep = 10;
// Slower than this, the link is falling behind: step down gently.
inline constexpr int64_t kSlowerWriteNs = 50'000'000;
inline constexpr int64_t kSlowerQualityStep = 6;
// From here up to kSlowerWriteNs the link keeps up: change nothing, so quality does not swing.
inline constexpr int64_t kSteadyWriteNs = 20'000'000;
// A cycle this small wrote fast because it was small, not because the link is fast: it
// raises nothing.
inline constexpr int64_t kSmallCycleBytes = 49'152;
// Raise in small steps, so a link that just recovered is not overrun again at once.
inline constexpr int64_t kRaiseQualityStep = 3;
// Raising stops below the encoder's ceiling, where each step costs the most bytes.
inline constexpr int64_t kRaiseQualityBelow = 92;
// A smaller capture has bytes to spare, so it starts above the floor.
inline constexpr int64_t kQualityAfterShrink = 64;

}  // namespace wendlo::engine
