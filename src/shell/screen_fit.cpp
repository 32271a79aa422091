/*
 * Finds the largest rectangle with the frame's aspect ratio that fits inside the bounds, scaling
 * up or down, and centres it in them.
 */
#include "shell/screen_fit.hpp"

namespace wendlo::shell {

std::optional<nsRect> fitFrame(const nsRect& b, int64_t frameWidth, int64_t frameHeight) {
  if (frameWidth <= 0 || frameHeight <= 0) return std::nullopt;
  const auto fw = static_cast<double>(frameWidth);
  const auto fh = static_cast<double>(frameHeight);
  double s = b.Size.Width / fw;
  // The width sets the scale unless that makes the frame too tall. For bounds 800×400 and a
  // 1920×1080 frame, 0.4167 gives a height of 450, so s becomes 0.3704, the size 711×400 and the x
  // offset 44.4.
  if (fh * s > b.Size.Height) s = b.Size.Height / fh;
  nsRect t;
  t.Size = {fw * s, fh * s};
  t.Origin = {b.Origin.X + (b.Size.Width - t.Size.Width) * 0.5, b.Origin.Y + (b.Size.Height - t.Size.Height) * 0.5};
  return t;
}

}  // namespace wendlo::shell
