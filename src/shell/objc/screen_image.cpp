/*
 * Keeps one NSBitmapImageRep between repaints and brings it up to date from the remote frame. When
 * the pixel size differs, the frame is first scaled bilinearly into a reused RGBA buffer. BGRA is
 * converted to opaque RGBA over just the damaged box unless a whole redraw is due. paint() fits
 * the frame into the view, turns points into backing pixels, calls render() at that size, and then
 * draws just the pixels under the dirty rectangle. stale_ records damage that was taken but not
 * rendered, which forces the next render to be whole.
 */
#include "shell/objc/screen_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/stream/scale.hpp"
#include "shell/objc/widgets.hpp"
#include "shell/pixels.hpp"
#include "shell/screen_fit.hpp"

namespace wendlo::shell::objc {
namespace {

// The bitmap is opaque, so copying gives what source-over would, without blending each pixel.
constexpr NSUInteger kCopy = 1;

// Null planes make AppKit allocate the pixel buffer itself. The format is four 8-bit samples per
// pixel with alpha, meshed, with rows of width×4 bytes (400 for a 100-pixel row). The caller owns
// the result and must release it.
id newBitmap(int width, int height) {
  return send<id>(send<id>("NSBitmapImageRep"_cls, "alloc"_sel),
                  "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:isPlanar:"
                  "colorSpaceName:bytesPerRow:bitsPerPixel:"_sel,
                  static_cast<uint8_t**>(nullptr), NSInteger{width}, NSInteger{height}, NSInteger{8}, NSInteger{4}, YES,
                  NO, nsstring("NSCalibratedRGBColorSpace"), NSInteger{width} * 4, NSInteger{32});
}

// Draws bitmap upright into target of a flipped view: AppKit draws images upside down in
// flipped views unless asked to respect the flip.
void drawBitmap(id bitmap, const nsRect& target) {
  // The empty source rectangle stands for the whole bitmap; the returned BOOL is ignored.
  send<BOOL>(bitmap, "drawInRect:fromRect:operation:fraction:respectFlipped:hints:"_sel, target, nsRect{}, kCopy, 1.0,
             YES, nil);
}

}  // namespace

// bitmap_ is nil until the first render, and a message to nil does nothing.
ScreenImage::~ScreenImage() { send(bitmap_, "release"_sel); }

id ScreenImage::render(const engine::RemoteFrame& frame, const FrameDamage& damage, int width, int height) {
  // Rejects empty sizes and any buffer holding fewer than Width×Height four-byte pixels. The
  // product is taken in 64 bits so large sizes cannot overflow int.
  if (frame.Width <= 0 || frame.Height <= 0 || width <= 0 || height <= 0 ||
      frame.BGRA.size() / 4 < static_cast<uint64_t>(frame.Width) * static_cast<uint64_t>(frame.Height)) {
    stale_ = true;
    return nil;
  }
  // A new size needs a new bitmap. On failure width_ and height_ drop to 0, so the next call tries
  // again; stale_ is set because the new bitmap is blank.
  if (bitmap_ == nil || width != width_ || height != height_) {
    send(bitmap_, "release"_sel);
    bitmap_ = newBitmap(width, height);
    width_ = bitmap_ != nil ? width : 0;
    height_ = bitmap_ != nil ? height : 0;
    stale_ = true;
  }
  auto* out = send<uint8_t*>(bitmap_, "bitmapData"_sel);
  if (out == nullptr) return nil;
  const bool whole = stale_ || damage.everywhere() || frame.Width != frameWidth_ || frame.Height != frameHeight_;
  // Nothing has changed since the last render, so the kept pixels are still current.
  if (!whole && damage.none()) return bitmap_;

  const bool scaling = frame.Width != width || frame.Height != height;
  engine::Rect area{0, 0, width, height};
  // When scaling, the damage box is in frame pixels and scaledArea maps it onto the target size.
  if (!whole) {
    area = scaling ? engine::scaledArea(damage.box(), static_cast<int>(frame.Width), static_cast<int>(frame.Height),
                                        width, height)
                   : damage.box();
  }
  const uint8_t* src = frame.BGRA.data();
  size_t srcStride = static_cast<size_t>(frame.stride());
  if (scaling) {
    const engine::RGBAView all{frame.BGRA.data(), static_cast<int>(frame.Width), static_cast<int>(frame.Height),
                               static_cast<int>(frame.stride())};
    if (whole) {
      engine::scaleRGBABilinear(scaled_, all, width, height);
    } else {
      // Only the area is rescaled. The rest of scaled_ still holds an earlier whole scale at this
      // same size, because any change of bitmap or frame size forces whole.
      engine::scaleRGBABilinearArea(scaled_, all, area);
    }
    src = scaled_.pix.data();
    srcStride = static_cast<size_t>(scaled_.stride);
  }
  const auto outStride = static_cast<size_t>(send<NSInteger>(bitmap_, "bytesPerRow"_sel));
  const auto x = static_cast<size_t>(area.minX), y = static_cast<size_t>(area.minY);
  // Both pointers start at the area's corner; for example, minX 10, minY 2 and a 400-byte stride
  // give an offset of 2×400+40 = 840.
  bgraToOpaqueRgba(src + y * srcStride + 4 * x, srcStride, out + y * outStride + 4 * x, outStride,
                   static_cast<int>(area.maxX - area.minX), static_cast<int>(area.maxY - area.minY));
  // Remembered so that a following frame of another size is rendered whole.
  frameWidth_ = frame.Width;
  frameHeight_ = frame.Height;
  stale_ = false;
  return bitmap_;
}

std::optional<nsRect> ScreenImage::paint(id view, const engine::RemoteFrame& frame, const FrameDamage& damage,
                                         const nsRect& bounds, const nsRect& dirty) {
  const std::optional<nsRect> fit = fitFrame(bounds, frame.Width, frame.Height);
  if (!fit) {
    stale_ = true;
    return std::nullopt;
  }
  const nsRect target = makeRect(std::round(fit->Origin.X), std::round(fit->Origin.Y), std::round(fit->Size.Width),
                                 std::round(fit->Size.Height));
  // The pixels behind those points: more than one per point on a high-density screen.
  nsSize pixels = target.Size;
  // Without convertRectToBacking: one pixel per point is assumed; with it, a 640-point target on a
  // 2× screen becomes 1280 pixels.
  if (responds(view, "convertRectToBacking:"_sel))
    pixels = send<nsRect>(view, "convertRectToBacking:"_sel, target).Size;
  const int width = static_cast<int>(std::lround(pixels.Width));
  const int height = static_cast<int>(std::lround(pixels.Height));
  id bitmap = render(frame, damage, width, height);
  if (bitmap == nil) return std::nullopt;

  // The bitmap's pixels inside the dirty rectangle.
  const double perX = width / target.Size.Width;
  const double perY = height / target.Size.Height;
  // Converts a point offset to a pixel index and clamps it to 0…limit.
  auto pixel = [](double at, double per, int limit, auto round) {
    return std::clamp(static_cast<int>(round(at * per)), 0, limit);
  };
  // Starts are floored and ends ceiled so that partly covered pixels are included; for example,
  // 10.3 points at 2 pixels per point gives x0 = 20.
  const int x0 = pixel(dirty.Origin.X - target.Origin.X, perX, width, [](double v) { return std::floor(v); });
  const int y0 = pixel(dirty.Origin.Y - target.Origin.Y, perY, height, [](double v) { return std::floor(v); });
  const int x1 =
      pixel(dirty.Origin.X + dirty.Size.Width - target.Origin.X, perX, width, [](double v) { return std::ceil(v); });
  const int y1 =
      pixel(dirty.Origin.Y + dirty.Size.Height - target.Origin.Y, perY, height, [](double v) { return std::ceil(v); });
  // The dirty rectangle misses the picture, so nothing is drawn, but the covered rectangle is
  // still reported.
  if (x1 <= x0 || y1 <= y0) return target;
  if (x0 == 0 && y0 == 0 && x1 == width && y1 == height) {
    drawBitmap(bitmap, target);
    return target;
  }
  // Only the dirty pixels go into a temporary bitmap, so AppKit converts just those rather than
  // the whole picture.
  id part = newBitmap(x1 - x0, y1 - y0);
  auto* to = send<uint8_t*>(part, "bitmapData"_sel);
  if (to == nullptr) {
    send(part, "release"_sel);
    return target;
  }
  const auto* from = send<uint8_t*>(bitmap, "bitmapData"_sel);
  const auto fromStride = static_cast<size_t>(send<NSInteger>(bitmap, "bytesPerRow"_sel));
  const auto toStride = static_cast<size_t>(send<NSInteger>(part, "bytesPerRow"_sel));
  for (int row = y0; row < y1; ++row) {
    std::memcpy(to + static_cast<size_t>(row - y0) * toStride, from + static_cast<size_t>(row) * fromStride + 4 * x0,
                4 * static_cast<size_t>(x1 - x0));
  }
  // Pixel offsets go back to points; for example, x0 = 20 at 2 pixels per point places the part 10
  // points from the target's left edge.
  drawBitmap(part,
             makeRect(target.Origin.X + x0 / perX, target.Origin.Y + y0 / perY, (x1 - x0) / perX, (y1 - y0) / perY));
  send(part, "release"_sel);
  return target;
}

}  // namespace wendlo::shell::objc
