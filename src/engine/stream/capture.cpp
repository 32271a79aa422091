/*
 * Turns each raw BGRX screen capture into an RGBA image that fits the stream's size limit, reusing
 * the same buffers on every call. captureScreenRGBA gets a frame from the platform screen and
 * checks it. It converts only the drawn areas when the last conversion still matches the frame's
 * size, and the whole frame otherwise. It then scales the result down if captureOutputSize asks
 * for a smaller size. The validity flags and the sequence counter carry state from one capture to
 * the next, which is why every call must hold the capture mutex.
 */
#include "engine/stream/capture.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace wendlo::engine {

Error errInvalidCapture() { return Error("screen capture returned an invalid image"); }

platform::PixelSize captureOutputSize(int width, int height, int64_t maxWidth, int64_t maxHeight) {
  if (maxWidth < 1 || maxHeight < 1 || (width <= maxWidth && height <= maxHeight) || width < 1 || height < 1) {
    return {width, height};
  }
  // Width is fitted first. For example, 3840×2160 under 1920×1920 gives 1920×1080. For 1000×4000
  // under 1920×1080, h would be 7680, which is too tall, so the result becomes 270×1080.
  int64_t w = maxWidth;
  int64_t h = maxWidth * height / width;
  if (h > maxHeight) {
    w = int64_t{width} * maxHeight / height;
    h = maxHeight;
  }
  return {static_cast<int>(std::max<int64_t>(w, 1)), static_cast<int>(std::max<int64_t>(h, 1))};
}

namespace {

// Little-endian words: X R G B in, A B G R out.
inline uint32_t bgrxToRGBA(uint32_t p) {
  // Blue moves from bits 0–7 to bits 16–23 and red moves the other way. Green stays in place, and
  // the top byte becomes 255, so the bytes in memory read R, G, B, A.
  return 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
}

void convertRow(const uint8_t* __restrict src, uint8_t* __restrict out, size_t n) {
  size_t x = 0;
  // Blocks of a fixed size are what GCC vectorises at -O2 (three times faster here).
  for (; x + 8 <= n; x += 8) {
    uint32_t p[8];
    std::memcpy(p, src + 4 * x, sizeof p);
    for (uint32_t& v : p) v = bgrxToRGBA(v);
    std::memcpy(out + 4 * x, p, sizeof p);
  }
  // Handles the n % 8 pixels left over from the blocks of eight; a width of 1366 leaves 6.
  for (; x < n; ++x) {
    uint32_t p;
    std::memcpy(&p, src + 4 * x, 4);
    p = bgrxToRGBA(p);
    std::memcpy(out + 4 * x, &p, 4);
  }
}

}  // namespace

void convertBGRXToRGBA(const platform::Frame& frame, RGBAImage& dst) {
  dst.resize(frame.width, frame.height);
  for (int y = 0; y < frame.height; ++y) {
    // Source rows advance by stride, which may include padding beyond 4 × width; the destination
    // rows are packed.
    convertRow(frame.data + static_cast<size_t>(y) * static_cast<size_t>(frame.stride), dst.row(y),
               static_cast<size_t>(frame.width));
  }
}

void convertBGRXToRGBA(const platform::Frame& frame, RGBAImage& dst, const std::vector<Rect>& areas) {
  for (const Rect& r : areas) {
    const int64_t x0 = std::max<int64_t>(r.minX, 0);
    const int64_t x1 = std::min<int64_t>(r.maxX, frame.width);
    const int64_t y0 = std::max<int64_t>(r.minY, 0);
    const int64_t y1 = std::min<int64_t>(r.maxY, frame.height);
    if (x0 >= x1) continue;
    for (int64_t y = y0; y < y1; ++y) {
      convertRow(frame.data + static_cast<size_t>(y) * static_cast<size_t>(frame.stride) + 4 * x0,
                 dst.row(static_cast<int>(y)) + 4 * x0, static_cast<size_t>(x1 - x0));
    }
  }
}

CapturedScreen ScreenCapture::captureScreenRGBA(const std::unique_lock<std::mutex>& held, int64_t maxWidth,
                                                int64_t maxHeight) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  (void)held;
  platform::CaptureResult r = screen_.capture(frame_);
  if (r.status != platform::CaptureStatus::Ok) {
    return {nullptr, r.error, r.status == platform::CaptureStatus::Temporary};
  }
  const platform::Frame& f = frame_;
  // A frame with a null buffer, an empty size or a stride shorter than one row breaks the Frame
  // contract. Both flags are cleared so that the next good frame is converted and scaled in full.
  if (f.data == nullptr || f.width < 1 || f.height < 1 || f.stride < 4 * f.width) {
    convertedValid_ = scaledValid_ = false;
    return {nullptr, errInvalidCapture(), false};
  }
  CapturedScreen out{.sequence = ++sequence_};
  // Areas alone are converted only when the backend listed them and converted_ still holds the
  // previous frame at the same size. Otherwise changed stays "everywhere".
  if (!f.allChanged && convertedValid_ && converted_.width == f.width && converted_.height == f.height) {
    out.changed.everywhere = false;
    for (const platform::PixelRect& r : f.changed) {
      out.changed.areas.push_back({r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height});
    }
    convertBGRXToRGBA(f, converted_, out.changed.areas);
  } else {
    convertBGRXToRGBA(f, converted_);
  }
  convertedValid_ = true;
  platform::PixelSize size = captureOutputSize(f.width, f.height, maxWidth, maxHeight);
  if (size.width == f.width && size.height == f.height) {
    out.image = &converted_;
    return out;
  }
  // A scaled image is made again whenever anything was drawn; where is not tracked.
  const bool unchanged = !out.changed.everywhere && out.changed.areas.empty();
  // The image is scaled again unless nothing was drawn and scaled_ already has this size. After
  // rescaling, the hint is reset to "everywhere".
  if (!(unchanged && scaledValid_ && scaled_.width == size.width && scaled_.height == size.height)) {
    scaleRGBABilinear(scaled_, converted_, size.width, size.height);
    out.changed = {};
  }
  scaledValid_ = true;
  out.image = &scaled_;
  return out;
}

bool ScreenCapture::waitForChange(const std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  (void)held;
  return screen_.waitForChange(limit);
}

bool ScreenCapture::screenCaptureAllowed(bool request) {
  // If access is already granted, this returns true without asking the user.
  if (screen_.captureAllowed()) return true;
  return request && screen_.requestCaptureAccess();
}

}  // namespace wendlo::engine
