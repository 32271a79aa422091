// The bilinear down-scaler: its fixed-point arithmetic, exact corners, buffer reuse,
// byte-for-byte agreement with a plain per-pixel evaluation of the same formula, and
// scaling again only the pixels that read a changed area.

#include "engine/stream/scale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace wendlo::engine {
namespace {

// Builds a w × h grey image whose levels come from `grey` in row order, one per pixel, so the list
// must hold at least w × h values. R, G and B are set to the level.
RGBAImage imageOf(int w, int h, std::initializer_list<uint8_t> grey) {
  RGBAImage img;
  img.resize(w, h);
  auto it = grey.begin();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x, ++it) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = p[1] = p[2] = *it;
      // Alpha is 7 here, so the 255 that FixedPointBlends expects shows the scaler writes its own
      // alpha rather than blending the source's.
      p[3] = 7;
    }
  }
  return img;
}

TEST(ScaleRGBABilinearTest, FixedPointBlends) {
  struct Case {
    const char* name;
    RGBAImage src;
    int w, h;
    std::vector<uint8_t> want;  // grey levels of the result
  };
  // Worked case: 2 → 3 columns gives a step of 128/256 per output column. The middle pixel blends
  // 0 and 255 at fx = 128: (255·128·256) >> 16 = 127.5, truncated to 127. In the 2 × 2 → 3 × 3
  // centre, top = 100·128 = 12800 and bottom = (200 + 255)·128 = 58240, so (12800 + 58240)·128 >>
  // 16 = 138.
  const Case cases[] = {
      {"0 and 255 at fx = 128 give 127", imageOf(2, 1, {0, 255}), 3, 1, {0, 127, 255}},
      {"half way between columns 1 and 2", imageOf(4, 1, {0, 30, 60, 90}), 3, 1, {0, 45, 90}},
      {"both directions, truncated",
       imageOf(2, 2, {0, 100, 200, 255}),
       3,
       3,
       {0, 50, 100, 100, 138, 177, 200, 227, 255}},
      {"width 1 takes column 0", imageOf(3, 2, {10, 20, 30, 40, 50, 60}), 1, 2, {10, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RGBAImage dst;
    // When it scales, the call fills the destination and returns a reference to it; the next line
    // checks that it is the same object.
    const RGBAImage& out = scaleRGBABilinear(dst, c.src, c.w, c.h);
    ASSERT_EQ(&out, &dst);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    std::vector<uint8_t> got;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* p = out.row(y) + 4 * x;
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
        // Alpha comes out as 255 whatever the source alpha was.
        EXPECT_EQ(p[3], 255);
        got.push_back(p[0]);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScaleRGBABilinearTest, CornersAndBuffers) {
  std::mt19937 rng(12345);
  RGBAImage src;
  src.resize(37, 23);
  // Every byte is random, alpha included. The corner checks below compare only the first three
  // bytes, because output alpha is 255.
  for (auto& b : src.pix) b = static_cast<uint8_t>(rng());
  auto corner = [](const RGBAImage& img, int x, int y) {
    const uint8_t* p = img.row(y) + 4 * x;
    return std::vector<uint8_t>(p, p + 3);
  };

  RGBAImage dst;
  // At the last output column, sx = (sw − 1)·256 exactly, so fx = 0 and x0 is the last source
  // column. Corners are therefore copied exactly rather than blended.
  const RGBAImage& out = scaleRGBABilinear(dst, src, 10, 7);
  EXPECT_EQ(corner(out, 0, 0), corner(src, 0, 0));
  EXPECT_EQ(corner(out, 9, 0), corner(src, 36, 0));
  EXPECT_EQ(corner(out, 0, 6), corner(src, 0, 22));
  EXPECT_EQ(corner(out, 9, 6), corner(src, 36, 22));

  // A second scale to the same size must write into the existing buffer instead of allocating a
  // new one.
  const uint8_t* kept = dst.pix.data();
  scaleRGBABilinear(dst, src, 10, 7);
  EXPECT_EQ(dst.pix.data(), kept) << "a destination of the right size is reused";

  // Scaling to the source's own size returns the source, not dst, so callers must use the returned
  // reference.
  EXPECT_EQ(&scaleRGBABilinear(dst, src, 37, 23), &src) << "same size: the source itself";

  // A zero target dimension still returns dst, with width 0.
  const RGBAImage& none = scaleRGBABilinear(dst, src, 0, 5);
  EXPECT_EQ(&none, &dst);
  EXPECT_EQ(none.width, 0);
  RGBAImage empty;
  EXPECT_EQ(scaleRGBABilinear(dst, empty, 4, 4).width, 4) << "an empty source leaves the destination unfilled";
}

// The formula evaluated pixel by pixel, with no tables, passes or shortcuts.
std::vector<uint8_t> plainBilinear(const RGBAImage& src, int w, int h) {
  // The reference output is tightly packed at 4 bytes per pixel, matching the stride the scaler is
  // expected to produce.
  std::vector<uint8_t> out(4 * static_cast<size_t>(w) * h);
  // Clamping to 1 avoids dividing by zero for a one-pixel-wide target; j is then always 0, so
  // column 0 is sampled.
  const int64_t dx = std::max(1, w - 1);
  const int64_t dy = std::max(1, h - 1);
  auto at = [&](int64_t x, int64_t y, int c) -> uint32_t { return src.row(static_cast<int>(y))[4 * x + c]; };
  for (int i = 0; i < h; ++i) {
    // Sixteen-bit fixed-point position computed in 64 bits. Example: sh = 61, h = 37, i = 1 gives
    // 60·256/36 = 426, so y0 = 1 and fy = 170.
    const int64_t sy = int64_t{src.height - 1} * i * 256 / dy;
    const int64_t y0 = sy / 256;
    // Clamping keeps the bottom row (fy = 0) and one-row sources from reading past the last row.
    const int64_t y1 = std::min<int64_t>(y0 + 1, src.height - 1);
    const uint32_t fy = static_cast<uint32_t>(sy % 256);
    for (int j = 0; j < w; ++j) {
      const int64_t sx = int64_t{src.width - 1} * j * 256 / dx;
      const int64_t x0 = sx / 256;
      const int64_t x1 = std::min<int64_t>(x0 + 1, src.width - 1);
      const uint32_t fx = static_cast<uint32_t>(sx % 256);
      uint8_t* p = &out[4 * (static_cast<size_t>(i) * w + j)];
      for (int c = 0; c < 3; ++c) {
        const uint32_t top = at(x0, y0, c) * (256 - fx) + at(x1, y0, c) * fx;
        const uint32_t bottom = at(x0, y1, c) * (256 - fx) + at(x1, y1, c) * fx;
        // The largest sum is 255·256·256, which fits in uint32. Shifting right by 16 divides by
        // 65536 and truncates.
        p[c] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy) >> 16);
      }
      p[3] = 255;
    }
  }
  return out;
}

TEST(ScaleRGBABilinearTest, MatchesPlainEvaluation) {
  struct Case {
    int sw, sh, w, h;
    int pad;  // extra bytes at the end of each source row
  };
  // Odd widths leave remainders after every block size; consecutive cases sharing widths
  // reuse the column table, and changing ones must rebuild it.
  const Case cases[] = {
      {97, 61, 58, 37, 0},     {97, 30, 58, 20, 0},     {33, 17, 31, 16, 0}, {1, 1, 3, 2, 0},
      {1, 9, 1, 4, 0},         {9, 1, 4, 3, 0},         {13, 5, 1, 1, 0},    {5, 3, 17, 11, 0},
      {2, 2, 7, 7, 0},         {10, 40, 25, 13, 0},     {31, 7, 32, 8, 12},  {7, 7, 6, 9, 4},
      {640, 400, 383, 239, 0}, {288, 180, 173, 108, 0}, {3, 2, 2, 1, 0},     {16, 4, 15, 3, 0},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h << " pad " << c.pad);
    RGBAImage src;
    src.width = c.sw;
    src.height = c.sh;
    // Padded rows make the scaler step by stride rather than by 4 × width.
    src.stride = 4 * c.sw + c.pad;
    src.pix.resize(static_cast<size_t>(src.stride) * c.sh);
    // Many full-scale bytes, so that the largest sums occur next to each other.
    for (auto& b : src.pix) b = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng());
    RGBAImage dst;
    const RGBAImage& out = scaleRGBABilinear(dst, src, c.w, c.h);
    ASSERT_EQ(&out, &dst);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    // Whatever the source padding, the output rows are packed.
    ASSERT_EQ(out.stride, 4 * c.w);
    const std::vector<uint8_t> want = plainBilinear(src, c.w, c.h);
    ASSERT_EQ(out.pix.size(), want.size());
    // Finds the first differing byte so the failure message can report its pixel and channel.
    size_t bad = 0;
    while (bad < want.size() && out.pix[bad] == want[bad]) ++bad;
    EXPECT_EQ(bad, want.size()) << "first difference at pixel (" << bad / 4 % c.w << ", " << bad / 4 / c.w
                                << ") channel " << bad % 4;
  }
}

TEST(ScaleRGBABilinearTest, ScalingTheChangedAreaAgainGivesTheWholeScaling) {
  struct Case {
    int sw, sh, w, h;
  };
  // Down, up, one side kept, the same size, and single rows and columns.
  const Case cases[] = {{97, 61, 58, 37}, {5, 3, 17, 11}, {40, 30, 40, 17},   {23, 19, 23, 19},
                        {1, 9, 3, 4},     {9, 1, 4, 1},   {192, 108, 128, 72}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    RGBAImage src;
    src.resize(c.sw, c.sh);
    for (auto& b : src.pix) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 20; ++round) {
      // Returns a random value in [0, n).
      auto below = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
      const int64_t x0 = below(c.sw), y0 = below(c.sh);
      // A half-open rectangle of at least one pixel that stays inside the source. For example, x0
      // = 96 on a 97-wide source gives maxX = 97.
      const Rect changed{x0, y0, x0 + 1 + below(c.sw - x0), y0 + 1 + below(c.sh - y0)};
      SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h << ", changed ("
                                      << changed.minX << "," << changed.minY << ")-(" << changed.maxX << ","
                                      << changed.maxY << ")");
      RGBAImage before;
      scaleRGBABilinear(before, src.view(), c.w, c.h);
      for (int64_t y = changed.minY; y < changed.maxY; ++y) {
        // XOR with a nonzero constant changes every byte in the area, alpha included.
        for (int64_t x = 4 * changed.minX; x < 4 * changed.maxX; ++x) src.row(static_cast<int>(y))[x] ^= 0x5a;
      }
      RGBAImage after;
      scaleRGBABilinear(after, src.view(), c.w, c.h);

      // The destination rectangle whose pixels can read any changed source pixel.
      const Rect area = scaledArea(changed, c.sw, c.sh, c.w, c.h);
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          if (std::equal(before.row(y) + 4 * x, before.row(y) + 4 * x + 4, after.row(y) + 4 * x)) continue;
          // Every output pixel that differs must lie inside the computed area.
          ASSERT_TRUE(x >= area.minX && x < area.maxX && y >= area.minY && y < area.maxY)
              << "pixel (" << x << ", " << y << ") changed outside the area";
        }
      }
      // Rescaling only the area over the old result must reproduce the full new scaling byte for
      // byte.
      scaleRGBABilinearArea(before, src.view(), area);
      ASSERT_EQ(before.pix, after.pix);
    }
  }
}

}  // namespace
}  // namespace wendlo::engine
