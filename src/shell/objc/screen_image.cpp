#include "shell/objc/screen_image.hpp"

#include <cmath>

#include "engine/stream/scale.hpp"
#include "shell/objc/widgets.hpp"
#include "shell/pixels.hpp"
#include "shell/screen_fit.hpp"

namespace wendlo::shell::objc {
namespace {

// The bitmap is opaque, so copying gives what source-over would, without blending each pixel.
constexpr NSUInteger kCopy = 1;

id newBitmap(int width, int height) {
  return send<id>(send<id>("NSBitmapImageRep"_cls, "alloc"_sel),
                  "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:isPlanar:"
                  "colorSpaceName:bytesPerRow:bitsPerPixel:"_sel,
                  static_cast<uint8_t**>(nullptr), NSInteger{width}, NSInteger{height}, NSInteger{8}, NSInteger{4}, YES,
                  NO, nsstring("NSCalibratedRGBColorSpace"), NSInteger{width} * 4, NSInteger{32});
}

}  // namespace

ScreenImage::~ScreenImage() { send(bitmap_, "release"_sel); }

id ScreenImage::render(const engine::RemoteFrame& frame, int width, int height) {
  if (frame.Width <= 0 || frame.Height <= 0 || width <= 0 || height <= 0) return nil;
  if (frame.BGRA.size() / 4 < static_cast<uint64_t>(frame.Width) * static_cast<uint64_t>(frame.Height)) return nil;
  const uint8_t* src = frame.BGRA.data();
  size_t srcStride = static_cast<size_t>(frame.stride());
  if (frame.Width != width || frame.Height != height) {
    const engine::RGBAView whole{frame.BGRA.data(), static_cast<int>(frame.Width), static_cast<int>(frame.Height),
                                 static_cast<int>(frame.stride())};
    engine::scaleRGBABilinear(scaled_, whole, width, height);
    src = scaled_.pix.data();
    srcStride = static_cast<size_t>(scaled_.stride);
  }
  if (bitmap_ == nil || width != width_ || height != height_) {
    send(bitmap_, "release"_sel);
    bitmap_ = newBitmap(width, height);
    width_ = bitmap_ != nil ? width : 0;
    height_ = bitmap_ != nil ? height : 0;
  }
  auto* out = send<uint8_t*>(bitmap_, "bitmapData"_sel);
  if (out == nullptr) return nil;
  const auto outStride = static_cast<size_t>(send<NSInteger>(bitmap_, "bytesPerRow"_sel));
  bgraToOpaqueRgba(src, srcStride, out, outStride, width, height);
  return bitmap_;
}

std::optional<nsRect> ScreenImage::paint(id view, const engine::RemoteFrame& frame, const nsRect& bounds) {
  const std::optional<nsRect> fit = fitFrame(bounds, frame.Width, frame.Height);
  if (!fit) return std::nullopt;
  const nsRect target = makeRect(std::round(fit->Origin.X), std::round(fit->Origin.Y), std::round(fit->Size.Width),
                                 std::round(fit->Size.Height));
  // The pixels behind those points: more than one per point on a high-density screen.
  nsSize pixels = target.Size;
  if (responds(view, "convertRectToBacking:"_sel))
    pixels = send<nsRect>(view, "convertRectToBacking:"_sel, target).Size;
  id bitmap = render(frame, static_cast<int>(std::lround(pixels.Width)), static_cast<int>(std::lround(pixels.Height)));
  if (bitmap == nil) return std::nullopt;
  // Upright in the flipped view, its first row at the top: AppKit draws images upside down in
  // flipped views unless asked to respect the flip.
  send<BOOL>(bitmap, "drawInRect:fromRect:operation:fraction:respectFlipped:hints:"_sel, target, nsRect{}, kCopy, 1.0,
             YES, nil);
  return target;
}

}  // namespace wendlo::shell::objc
