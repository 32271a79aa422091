#pragma once
// What of the remote picture the screen view has not painted yet. Frames arrive faster than
// the window paints, and a small change should cost a small repaint: their changed areas add
// up here, as one box in the picture's pixels, until the next paint takes them.

#include <cstdint>
#include <optional>

#include "engine/stream/rect.hpp"
#include "engine/view/remote_frame.hpp"
#include "shell/geometry.hpp"

namespace wendlo::shell {

class FrameDamage {
 public:
  // `next` replaces `previous` (null when nothing was shown): only its changes are added when
  // it follows directly; otherwise everything must be painted again.
  void add(const engine::RemoteFrame* previous, const engine::RemoteFrame& next);
  void addEverywhere() { everywhere_ = true; }
  void add(const FrameDamage& other);

  bool everywhere() const { return everywhere_; }
  bool none() const { return !everywhere_ && box_.maxX <= box_.minX; }
  // The changed pixels when not everywhere; empty when none.
  const engine::Rect& box() const { return box_; }

 private:
  void addBox(const engine::Rect& r);

  bool everywhere_ = false;
  engine::Rect box_;
};

// The part of the view to redraw for `damage` of a frameWidth × frameHeight picture last drawn
// in `drawn` (view points): nothing when none, the whole view (nullopt) when everywhere or when
// nothing was drawn yet. It reaches beyond the box by what the scaling blends in, and a point
// for rounding.
std::optional<nsRect> damageInView(const FrameDamage& damage, int64_t frameWidth, int64_t frameHeight,
                                   const nsRect& drawn);

}  // namespace wendlo::shell
