// What the screen view repaints for the frames that arrived since its last paint.

#include "shell/frame_damage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/stream/scale.hpp"
#include "geometry_printing.hpp"

namespace wendlo::shell {
namespace {

using engine::Rect;
using engine::RemoteFrame;

// Builds a frame that names its changed areas as half-open {minX, minY, maxX, maxY} pixel
// rectangles, with `whole` meaning the entire picture changed; it defaults to 100 × 50.
RemoteFrame frameOf(uint64_t sequence, std::vector<Rect> areas, bool whole = false, int64_t width = 100,
                    int64_t height = 50) {
  RemoteFrame f;
  f.Width = width;
  f.Height = height;
  f.Sequence = sequence;
  f.Changed = {whole, std::move(areas)};
  return f;
}

TEST(FrameDamage, AddsUpTheChangesOfFramesThatFollowEachOther) {
  struct Case {
    const char* name;
    std::vector<RemoteFrame> frames;  // after a picture numbered 1, 100 × 50
    bool everywhere;
    Rect box;
  };
  // Boxes are the union of the changed areas, clipped to the picture. {90, 40, 130, 70} clips to
  // {90, 40, 100, 50} and {-5, -5, 2, 2} to {0, 0, 2, 2}, giving {0, 0, 100, 50}. A whole frame, a
  // skipped sequence number (3 after 1) or a new size each make the damage everywhere.
  const std::vector<Case> cases = {
      {"one tile", {frameOf(2, {{10, 10, 20, 20}})}, false, {10, 10, 20, 20}},
      {"the box around all",
       {frameOf(2, {{10, 10, 20, 20}}), frameOf(3, {{50, 5, 60, 8}, {0, 30, 4, 40}})},
       false,
       {0, 5, 60, 40}},
      {"clipped to the picture", {frameOf(2, {{90, 40, 130, 70}, {-5, -5, 2, 2}})}, false, {0, 0, 100, 50}},
      {"tiles that changed nothing", {frameOf(2, {})}, false, {}},
      {"a full frame", {frameOf(2, {{1, 1, 2, 2}}), frameOf(3, {}, true)}, true, {}},
      {"a picture skipped", {frameOf(3, {{1, 1, 2, 2}})}, true, {}},
      {"another size", {frameOf(2, {{1, 1, 2, 2}}, false, 100, 60)}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDamage damage;
    // Each case starts from fresh damage after a whole picture numbered 1.
    RemoteFrame previous = frameOf(1, {}, true);
    for (const RemoteFrame& f : c.frames) {
      // Each frame is compared with the one just before it, which is why `previous` moves on after
      // every add.
      damage.add(&previous, f);
      previous = f;
    }
    EXPECT_EQ(damage.everywhere(), c.everywhere);
    if (!c.everywhere) {
      EXPECT_EQ(damage.box(), c.box);
    }
    // none() holds exactly when the damage is not everywhere and its box is empty.
    EXPECT_EQ(damage.none(), !c.everywhere && c.box == Rect{});
  }
  FrameDamage first;
  // With no previous frame there is nothing to compare against, so everything counts as changed.
  first.add(nullptr, frameOf(7, {{1, 1, 2, 2}}));
  EXPECT_TRUE(first.everywhere()) << "nothing shown before";

  // Damage taken at different times adds up the same way.
  const RemoteFrame start = frameOf(1, {}, true);
  FrameDamage left, right;
  left.add(&start, frameOf(2, {{0, 0, 5, 5}}));
  right.add(&start, frameOf(2, {{50, 20, 60, 30}}));
  // Merging damage unites the boxes ({0, 0, 5, 5} and {50, 20, 60, 30} give {0, 0, 60, 30}). Empty
  // damage adds nothing, and damage that is everywhere makes the merged result everywhere.
  left.add(right);
  left.add(FrameDamage{});
  EXPECT_EQ(left.box(), (Rect{0, 0, 60, 30}));
  left.add(first);
  EXPECT_TRUE(left.everywhere());
}

TEST(FrameDamage, InTheViewAtTheScaleOfTheDrawing) {
  FrameDamage flipped;
  flipped.add(nullptr, frameOf(1, {}, true, 1920, 1080));  // everywhere
  FrameDamage tiles;
  RemoteFrame previous = frameOf(1, {}, true, 1920, 1080);
  tiles.add(&previous, frameOf(2, {{760, 390, 1160, 690}}, false, 1920, 1080));
  FrameDamage corner;
  corner.add(&previous, frameOf(2, {{0, 0, 10, 10}}, false, 1920, 1080));
  FrameDamage enlarged;
  RemoteFrame small = frameOf(1, {}, true, 800, 600);
  enlarged.add(&small, frameOf(2, {{100, 100, 101, 101}}, false, 800, 600));
  const nsRect drawn = makeRect(0, 16, 1280, 720);  // 1920 × 1080 at 2/3

  // std::nullopt asks for a full redraw. That is the answer both for damage that is everywhere and
  // for an empty drawn rectangle, while no damage gives an empty nsRect.
  EXPECT_EQ(damageInView(flipped, 1920, 1080, drawn), std::nullopt) << "everything";
  EXPECT_EQ(damageInView(FrameDamage{}, 1920, 1080, drawn), nsRect{}) << "nothing";
  EXPECT_EQ(damageInView(tiles, 1920, 1080, nsRect{}), std::nullopt) << "nothing drawn yet";
  // One source pixel (2/3 point) of blending and a point of rounding on each side.
  EXPECT_EQ(damageInView(tiles, 1920, 1080, drawn), makeRect(505, 274, 270, 204));
  // Widened, the corner tile would reach above and left of the drawing, so the result starts at
  // the drawing's own origin (0, 16).
  EXPECT_EQ(damageInView(corner, 1920, 1080, drawn), makeRect(0, 16, 9, 9)) << "kept inside the drawing";
  // 800 × 600 at 1.25: a changed pixel reaches a whole source pixel, 1.25 points, further.
  EXPECT_EQ(damageInView(enlarged, 800, 600, makeRect(140, 0, 1000, 750)), makeRect(262, 122, 7, 7));
}

// The redraw must reach every drawn pixel that the bitmap's update rescales.
TEST(FrameDamage, TheRedrawCoversEveryRescaledPixel) {
  struct Case {
    int64_t frameW, frameH;
    nsRect drawn;  // one pixel per point
  };
  const Case cases[] = {{1920, 1080, makeRect(0, 16, 1280, 720)},
                        {800, 600, makeRect(140, 0, 1003, 752)},
                        {100, 80, makeRect(3, 5, 1000, 800)},
                        {1280, 720, makeRect(7, 9, 1280, 720)}};
  for (const Case& c : cases) {
    // The drawn size in points doubles as the bitmap's size in pixels, as the field comment
    // states.
    const int w = static_cast<int>(c.drawn.Size.Width), h = static_cast<int>(c.drawn.Size.Height);
    for (int64_t x : {int64_t{0}, int64_t{1}, c.frameW / 3, c.frameW - 2}) {
      // A 2 × 2 change, kept inside the frame by the min calls. For 1920 × 1080 with x = 1918 it
      // is {1918, 838, 1920, 840}, since 1918 % 1080 = 838.
      const Rect changed{x, x % c.frameH, std::min(x + 2, c.frameW), std::min(x % c.frameH + 2, c.frameH)};
      SCOPED_TRACE(testing::Message() << c.frameW << "x" << c.frameH << " at " << w << "x" << h << ", changed at "
                                      << changed.minX);
      RemoteFrame previous = frameOf(1, {}, true, c.frameW, c.frameH);
      FrameDamage damage;
      damage.add(&previous, frameOf(2, {changed}, false, c.frameW, c.frameH));
      const std::optional<nsRect> view = damageInView(damage, c.frameW, c.frameH, c.drawn);
      // The damage is neither everywhere nor empty, so a rectangle must come back.
      ASSERT_TRUE(view.has_value());
      // scaledArea gives the drawing pixels that the bitmap update rewrites. Shifted by the drawn
      // origin, they must lie inside the redraw rectangle on all four sides.
      const Rect pixels = engine::scaledArea(changed, static_cast<int>(c.frameW), static_cast<int>(c.frameH), w, h);
      EXPECT_LE(view->Origin.X, c.drawn.Origin.X + pixels.minX);
      EXPECT_LE(view->Origin.Y, c.drawn.Origin.Y + pixels.minY);
      EXPECT_GE(view->Origin.X + view->Size.Width, c.drawn.Origin.X + pixels.maxX);
      EXPECT_GE(view->Origin.Y + view->Size.Height, c.drawn.Origin.Y + pixels.maxY);
    }
  }
}

}  // namespace
}  // namespace wendlo::shell
