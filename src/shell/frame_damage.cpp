#include "shell/frame_damage.hpp"

#include <algorithm>
#include <cmath>

namespace wendlo::shell {

void FrameDamage::add(const engine::RemoteFrame* previous, const engine::RemoteFrame& next) {
  if (everywhere_) return;
  if (previous == nullptr || next.Changed.everywhere || next.Sequence != previous->Sequence + 1 ||
      next.Width != previous->Width || next.Height != previous->Height) {
    everywhere_ = true;
    return;
  }
  for (const engine::Rect& r : next.Changed.areas) {
    addBox({std::max<int64_t>(r.minX, 0), std::max<int64_t>(r.minY, 0), std::min(r.maxX, next.Width),
            std::min(r.maxY, next.Height)});
  }
}

void FrameDamage::add(const FrameDamage& other) {
  if (other.everywhere_) everywhere_ = true;
  if (!everywhere_ && !other.none()) addBox(other.box_);
}

void FrameDamage::addBox(const engine::Rect& r) {
  if (r.maxX <= r.minX || r.maxY <= r.minY) return;
  if (none()) {
    box_ = r;
    return;
  }
  box_ = {std::min(box_.minX, r.minX), std::min(box_.minY, r.minY), std::max(box_.maxX, r.maxX),
          std::max(box_.maxY, r.maxY)};
}

std::optional<nsRect> damageInView(const FrameDamage& damage, int64_t frameWidth, int64_t frameHeight,
                                   const nsRect& drawn) {
  if (damage.none()) return nsRect{};
  if (damage.everywhere() || frameWidth <= 0 || frameHeight <= 0 || drawn.Size.Width <= 0 || drawn.Size.Height <= 0) {
    return std::nullopt;
  }
  const engine::Rect& b = damage.box();
  // Multiplied before dividing, so that whole pixels on whole points stay exact.
  auto x = [&](int64_t px) { return drawn.Origin.X + static_cast<double>(px) * drawn.Size.Width / frameWidth; };
  auto y = [&](int64_t px) { return drawn.Origin.Y + static_cast<double>(px) * drawn.Size.Height / frameHeight; };
  // A drawn pixel blends the two source pixels around its sample point, so a changed pixel
  // reaches up to one source pixel's width (in points) further on each side.
  const double left = std::max(drawn.Origin.X, std::floor(x(b.minX - 1)) - 1);
  const double top = std::max(drawn.Origin.Y, std::floor(y(b.minY - 1)) - 1);
  const double right = std::min(drawn.Origin.X + drawn.Size.Width, std::ceil(x(b.maxX + 1)) + 1);
  const double bottom = std::min(drawn.Origin.Y + drawn.Size.Height, std::ceil(y(b.maxY + 1)) + 1);
  return makeRect(left, top, right - left, bottom - top);
}

}  // namespace wendlo::shell
