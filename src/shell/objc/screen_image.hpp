#pragma once
// The remote screen's picture in the screen view. The frame is scaled here (bilinear) to the
// pixels its place in the view covers and drawn 1:1, from one bitmap kept between repaints:
// an AppKit that scales and converts a full-size frame per repaint, and allocates for it, takes
// a multiple of the time. A small change is scaled again, and drawn, only where it shows: an
// AppKit that converts every pixel of the bitmap it draws would otherwise pay for the whole
// picture on every key press. Main thread only.

#include <cstdint>
#include <optional>

#include "engine/stream/image.hpp"
#include "engine/view/remote_frame.hpp"
#include "shell/frame_damage.hpp"
#include "shell/geometry.hpp"
#include "shell/objc/runtime.hpp"

namespace wendlo::shell::objc {

class ScreenImage {
 public:
  ScreenImage() = default;
  ~ScreenImage();
  ScreenImage(const ScreenImage&) = delete;
  ScreenImage& operator=(const ScreenImage&) = delete;

  // Brings the kept opaque RGB bitmap (an NSBitmapImageRep owned by this object) up to the
  // frame at width × height pixels: wholly after a change of size or when `damage` is
  // everywhere, otherwise only the pixels that read its box. nil when the frame's size and its
  // buffer disagree; the next render is then whole.
  id render(const engine::RemoteFrame& frame, const FrameDamage& damage, int width, int height);

  // Draws the frame upright, as large as fits in the view's bounds and centred, on whole
  // points, but only the part inside `dirty`; the rectangle the frame covers, or nothing when
  // the frame cannot be drawn.
  std::optional<nsRect> paint(id view, const engine::RemoteFrame& frame, const FrameDamage& damage,
                              const nsRect& bounds, const nsRect& dirty);

 private:
  engine::RGBAImage scaled_;  // reused: a repaint allocates nothing once warmed up
  id bitmap_ = nil;
  int width_ = 0;
  int height_ = 0;
  // The size of the frame the bitmap shows; a frame of another size is rendered whole.
  int64_t frameWidth_ = 0;
  int64_t frameHeight_ = 0;
  bool stale_ = true;  // damage was taken without being rendered
};

}  // namespace wendlo::shell::objc
