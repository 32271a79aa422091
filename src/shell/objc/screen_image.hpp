#pragma once
// The remote screen's picture in the screen view. The frame is scaled here (bilinear) to the
// pixels its place in the view covers and drawn 1:1, from one bitmap kept between repaints:
// an AppKit that scales and converts a full-size frame per repaint, and allocates for it, takes
// a multiple of the time. Main thread only.

#include <cstdint>
#include <optional>

#include "engine/stream/image.hpp"
#include "engine/view/remote_frame.hpp"
#include "shell/geometry.hpp"
#include "shell/objc/runtime.hpp"

namespace wendlo::shell::objc {

class ScreenImage {
 public:
  ScreenImage() = default;
  ~ScreenImage();
  ScreenImage(const ScreenImage&) = delete;
  ScreenImage& operator=(const ScreenImage&) = delete;

  // The frame at width × height pixels in an opaque RGB bitmap (an NSBitmapImageRep owned by
  // this object); nil when the frame's size and its buffer disagree.
  id render(const engine::RemoteFrame& frame, int width, int height);

  // Draws the frame upright, as large as fits in the view's bounds and centred, on whole
  // points; the rectangle drawn, or nothing when the frame cannot be drawn.
  std::optional<nsRect> paint(id view, const engine::RemoteFrame& frame, const nsRect& bounds);

 private:
  engine::RGBAImage scaled_;  // reused: a repaint allocates nothing once warmed up
  id bitmap_ = nil;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace wendlo::shell::objc
