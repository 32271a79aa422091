// The stream policy as tables of cases: the dirty-tile grid, the rectangle helpers,
// and what forEachStreamPart emits (full frame, strips, pointer-first tile batches).

#include "engine/stream/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/session/wire.hpp"

namespace wendlo::engine {
namespace {

// A w × h image of a smooth pattern, rows padded by `pad` bytes.
RGBAImage pattern(int w, int h, int pad = 0) {
  RGBAImage img;
  img.width = w;
  img.height = h;
  // Rows hold 4 bytes per pixel plus the padding, so a 1920-wide image with pad 16 has a stride of
  // 7696 against 7680 when packed; the padding bytes stay zero.
  img.stride = 4 * w + pad;
  img.pix.assign(static_cast<size_t>(img.stride) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x / 8);
      p[1] = static_cast<uint8_t>(y / 5);
      p[2] = static_cast<uint8_t>((x + y) / 16);
      p[3] = 255;
    }
  }
  return img;
}

// Flips bits of the second byte of pixel (x, y) with XOR 0x5a, so the pixel always differs from
// the pattern, and touching the same pixel twice restores it.
void touch(RGBAImage& img, int x, int y) { img.row(y)[4 * x + 1] ^= 0x5a; }

// Marks every pixel row of the tile so that nothing depends on where the change is.
void touchTile(RGBAImage& img, int tx, int ty) { touch(img, tx * kTileSize + 3, ty * kTileSize + 3); }

// Each case expects one rectangle per touched 128-pixel tile, clipped to the image. Rectangles are
// listed by tile row, then by column, whatever order the pixels were touched in.
TEST(DirtyTilesTest, FindsChangedTilesOnTheGrid) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> changed;
    std::vector<Rect> want;
  };
  const Case cases[] = {
      {"identical", {}, {}},
      {"one pixel", {{130, 5}}, {{128, 0, 256, 128}}},
      {"bottom-right corner tile is cut", {{1919, 1079}}, {{1792, 1024, 1920, 1080}}},
      {"last pixel row of a tile", {{0, 127}}, {{0, 0, 128, 128}}},
      {"first pixel of the next tile", {{128, 128}}, {{128, 128, 256, 256}}},
      {"top to bottom, then left to right",
       {{1000, 700}, {5, 700}, {1900, 3}, {200, 100}},
       {{128, 0, 256, 128}, {1792, 0, 1920, 128}, {0, 640, 128, 768}, {896, 640, 1024, 768}}},
      {"two changes in one tile count once", {{10, 10}, {100, 120}}, {{0, 0, 128, 128}}},
  };
  // The previous image is padded and each new one is packed, so equal pixels must be found through
  // each image's own stride.
  const RGBAImage before = pattern(1920, 1080, /*pad=*/16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RGBAImage after = pattern(1920, 1080);  // packed: the strides differ
    for (auto [x, y] : c.changed) touch(after, x, y);
    EXPECT_EQ(dirtyTiles(before.view(), after.view()), c.want);
  }
}

// A width one pixel off, or a default RGBAView on either side, gives an empty result.
TEST(DirtyTilesTest, NothingWithoutTwoImagesOfOneSize) {
  const RGBAImage a = pattern(300, 200);
  const RGBAImage b = pattern(299, 200);
  EXPECT_TRUE(dirtyTiles(a.view(), b.view()).empty());
  EXPECT_TRUE(dirtyTiles(RGBAView{}, a.view()).empty());
  EXPECT_TRUE(dirtyTiles(a.view(), RGBAView{}).empty());
}

// The copy comes out packed: the 12 padding bytes per row are dropped, giving a stride of 4 × 130
// = 520, with every pixel equal.
TEST(CopyRGBATest, CopiesBytesAndKeepsTheBufferWhileTheSizeHolds) {
  const RGBAImage padded = pattern(130, 70, /*pad=*/12);
  RGBAImage prev;
  copyRGBA(prev, padded.view());
  ASSERT_EQ(prev.width, 130);
  ASSERT_EQ(prev.stride, 4 * 130);
  EXPECT_TRUE(dirtyTiles(prev.view(), padded.view()).empty());

  // The address is kept to show that a copy of the same size reuses the allocation.
  const uint8_t* buffer = prev.pix.data();
  RGBAImage changed = pattern(130, 70);
  touch(changed, 129, 69);
  copyRGBA(prev, changed.view());
  EXPECT_EQ(prev.pix.data(), buffer);
  EXPECT_EQ(prev.pix, changed.pix);

  copyRGBA(prev, pattern(64, 64).view());
  EXPECT_EQ(prev.width, 64);
  EXPECT_EQ(prev.pix.size(), 64u * 64 * 4);
}

// Bands span the full width and split the height evenly, 1080 / 12 = 90. Five rows give only 5
// one-row strips, a count of 0 gives one whole-image strip, and 7 rows in 3 strips give 2, 2 and
// 3, the last taking the remainder.
TEST(StripRectsTest, EqualBandsClampedToTheHeight) {
  auto heights = [](const std::vector<Rect>& strips) {
    std::vector<int64_t> h;
    for (const Rect& r : strips) h.push_back(r.maxY - r.minY);
    return h;
  };
  EXPECT_EQ(heights(stripRects(1920, 1080, 12)), std::vector<int64_t>(12, 90));
  EXPECT_EQ(heights(stripRects(1280, 720, 12)), std::vector<int64_t>(12, 60));
  EXPECT_EQ(heights(stripRects(10, 5, 12)), std::vector<int64_t>(5, 1));
  EXPECT_EQ(stripRects(10, 7, 0), (std::vector<Rect>{{0, 0, 10, 7}}));
  EXPECT_EQ(stripRects(10, 7, 3), (std::vector<Rect>{{0, 0, 10, 2}, {0, 2, 10, 4}, {0, 4, 10, 7}}));
}

// boundsOf returns the zero rectangle for an empty list and skips rectangles without width or
// height, such as {5, 5, 5, 9}.
TEST(RectHelpersTest, BoundsClipAndFocusDistance) {
  EXPECT_EQ(boundsOf({}), (Rect{0, 0, 0, 0}));
  const std::vector<Rect> some = {{5, 5, 5, 9}, {10, 20, 30, 40}, {0, 0, 0, 0}, {25, 35, 50, 45}};
  EXPECT_EQ(boundsOf(some), (Rect{10, 20, 50, 45})) << "empty rectangles add nothing";

  const Rect bounds{0, 0, 100, 50};
  // clipRects intersects each rectangle with the bounds and drops those left empty: {100, 0, 110,
  // 10} starts on the right edge and vanishes, while {90, 40, 120, 60} is cut to {90, 40, 100,
  // 50}.
  const std::vector<Rect> in = {{-10, -10, 20, 20}, {90, 40, 120, 60}, {100, 0, 110, 10}, {30, 30, 40, 40}};
  EXPECT_EQ(clipRects(in, bounds), (std::vector<Rect>{{0, 0, 20, 20}, {90, 40, 100, 50}, {30, 30, 40, 40}}));

  // rectFocusDist is the squared distance from the rectangle's centre to the point: {896, 512,
  // 1024, 640} has centre (960, 576), which lies 36 rows below (960, 540).
  EXPECT_EQ(rectFocusDist({0, 0, 128, 128}, 64, 64), 0);
  EXPECT_EQ(rectFocusDist({0, 0, 3, 3}, 0, 0), 2) << "centre (1, 1)";
  EXPECT_EQ(rectFocusDist({-3, -3, 0, 0}, 0, 0), 2) << "centre (-1, -1): halves truncate towards zero";
  EXPECT_EQ(rectFocusDist({896, 512, 1024, 640}, 960, 540), 36 * 36);
}

// The pointer note is kept between calls. The expected pixels fit note × size / 10000 truncated,
// so 5000 gives 960 of 1920 and 9999 gives 1919.
TEST(FocusPixelTest, MapsThePointerNote) {
  notePointer(5000, 5000);
  EXPECT_EQ(focusPixel(1920, 1080), (std::pair<int64_t, int64_t>{960, 540}));
  notePointer(9999, 1);
  EXPECT_EQ(focusPixel(1920, 1080), (std::pair<int64_t, int64_t>{1919, 0}));
  EXPECT_EQ(focusPixel(0, -4), (std::pair<int64_t, int64_t>{0, 0})) << "sizes below 1 count as 1";
}

// Batches start at one tile and double up to 16; after that each batch holds 16 and the last one
// the rest, so 40 tiles split as 1 + 2 + 4 + 8 + 16 + 9.
TEST(TileBatchSizesTest, DoublesUpToSixteen) {
  EXPECT_EQ(tileBatchSizes(0), std::vector<size_t>{});
  EXPECT_EQ(tileBatchSizes(1), std::vector<size_t>{1});
  EXPECT_EQ(tileBatchSizes(7), (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(tileBatchSizes(40), (std::vector<size_t>{1, 2, 4, 8, 16, 9}));
  EXPECT_EQ(tileBatchSizes(70), (std::vector<size_t>{1, 2, 4, 8, 16, 16, 16, 7}));
}

// What one emit call received, with tile payloads parsed.
struct Emitted {
  // Kind is the payload's first byte; width and height are the image size the payload itself
  // states.
  uint8_t kind = 0;
  Rect area;
  bool isFull = false;
  std::vector<Rect> tiles;  // tile payloads: the entries' rectangles
  int64_t width = 0;
  int64_t height = 0;
};

class StreamPartsTest : public ::testing::Test {
 protected:
  // notePointer keeps its note between calls, so each test starts with the pointer at (0, 0) and
  // not where an earlier test left it.
  void SetUp() override { notePointer(0, 0); }

  // Runs the producer and records every emitted part in parts_. A tile payload that fails to parse
  // ends the run with the parser's error, which the emitter returns.
  Error produce(const RGBAImage& image, const RGBAImage* previous, bool full, std::vector<Rect> extra = {}) {
    parts_.clear();
    return forEachStreamPart(image.view(), previous, 85, full, extra,
                             [&](std::vector<uint8_t> payload, const Rect& area, bool isFull) -> Error {
                               Emitted e;
                               e.kind = payload.at(0);
                               e.area = area;
                               e.isFull = isFull;
                               if (e.kind == kTilePayload) {
                                 auto parsed = parseBinaryTiles(payload);
                                 if (!parsed) return parsed.error();
                                 e.width = parsed->width;
                                 e.height = parsed->height;
                                 for (const auto& t : parsed->tiles)
                                   e.tiles.push_back({t.x, t.y, t.x + t.w, t.y + t.h});
                               } else {
                                 // Non-tile payloads carry width and height as two little-endian
                                 // 16-bit numbers after the kind byte: 1920 arrives as 0x80, 0x07.
                                 e.width = payload.at(1) | (payload.at(2) << 8);
                                 e.height = payload.at(3) | (payload.at(4) << 8);
                               }
                               parts_.push_back(e);
                               return {};
                             });
  }

  std::vector<size_t> batchSizes() const {
    std::vector<size_t> sizes;
    for (const auto& p : parts_) sizes.push_back(p.tiles.size());
    return sizes;
  }

  const RGBAImage before_ = pattern(1920, 1080);
  std::vector<Emitted> parts_;
};

TEST_F(StreamPartsTest, RefusesWhatCannotBeStreamed) {
  EXPECT_EQ(forEachStreamPart(RGBAView{}, nullptr, 85, true, {}, [](auto, auto&, bool) { return Error(); }).message(),
            "empty screen capture");
  EXPECT_EQ(forEachStreamPart(before_.view(), nullptr, 85, true, {}, nullptr).message(), "missing stream emitter");
}

TEST_F(StreamPartsTest, FullFrameWhenAskedOrWithoutAComparableImage) {
  const RGBAImage smaller = pattern(1728, 1080);
  struct Case {
    const char* name;
    const RGBAImage& image;
    const RGBAImage* previous;
    bool full;
  };
  // The smaller image differs only in width, and that is enough to make before_ unusable for
  // comparison.
  const Case cases[] = {
      {"no previous image", before_, nullptr, false},
      {"forced", before_, &before_, true},
      {"size change", smaller, &before_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(produce(c.image, c.previous, c.full));
    ASSERT_EQ(parts_.size(), 1u);
    EXPECT_EQ(parts_[0].kind, kFullFramePayload);
    EXPECT_TRUE(parts_[0].isFull);
    EXPECT_EQ(parts_[0].area, (Rect{0, 0, c.image.width, c.image.height}));
    EXPECT_EQ(parts_[0].width, c.image.width);
    EXPECT_EQ(parts_[0].height, c.image.height);
  }
}

TEST_F(StreamPartsTest, NothingChangedNothingSent) {
  ASSERT_FALSE(produce(pattern(1920, 1080), &before_, false));
  EXPECT_TRUE(parts_.empty());
  // Extra rectangles that are all empty leave nothing either.
  ASSERT_FALSE(produce(pattern(1920, 1080), &before_, false, {{5, 5, 5, 50}}));
  EXPECT_TRUE(parts_.empty());
}

TEST_F(StreamPartsTest, OneChangedPixelIsOneTile) {
  RGBAImage after = pattern(1920, 1080);
  touch(after, 130, 5);
  ASSERT_FALSE(produce(after, &before_, false));
  ASSERT_EQ(parts_.size(), 1u);
  EXPECT_EQ(parts_[0].kind, kTilePayload);
  EXPECT_FALSE(parts_[0].isFull);
  EXPECT_EQ(parts_[0].tiles, (std::vector<Rect>{{128, 0, 256, 128}}));
  EXPECT_EQ(parts_[0].area, (Rect{128, 0, 256, 128}));
  EXPECT_EQ(parts_[0].width, 1920);
  EXPECT_EQ(parts_[0].height, 1080);
}

TEST_F(StreamPartsTest, StripsFromFortyPercentCoverage) {
  // Full tiles are 16,384 pixels; 51 of them cover 40.3 % of 1920 × 1080, 50 only 39.5 %.
  for (int count : {50, 51}) {
    SCOPED_TRACE(count);
    RGBAImage after = pattern(1920, 1080);
    // There are 1920 / 128 = 15 tile columns, so tile i sits at column i % 15 and row i / 15. 51
    // tiles fill rows 0 to 2 plus 6 tiles of row 3, all of them full size.
    for (int i = 0; i < count; ++i) touchTile(after, i % 15, i / 15);
    ASSERT_FALSE(produce(after, &before_, false));
    if (count == 50) {
      EXPECT_EQ(batchSizes(), (std::vector<size_t>{1, 2, 4, 8, 16, 16, 3}));
      for (const auto& p : parts_) EXPECT_FALSE(p.isFull);
      continue;
    }
    // At 51 tiles the whole image is sent as the 12 strips, each marked full and carrying its
    // strip as the single tile.
    ASSERT_EQ(parts_.size(), 12u);
    const auto strips = stripRects(1920, 1080, 12);
    for (size_t i = 0; i < parts_.size(); ++i) {
      EXPECT_TRUE(parts_[i].isFull);
      EXPECT_EQ(parts_[i].area, strips[i]);
      EXPECT_EQ(parts_[i].tiles, (std::vector<Rect>{strips[i]}));
    }
  }
}

// 300 one-pixel extras cover almost nothing, yet they switch the output to the 12 strips; 256 of
// them do not.
TEST_F(StreamPartsTest, ManySmallExtraRectanglesSwitchToStrips) {
  std::vector<Rect> extra;
  for (int i = 0; i < 300; ++i) extra.push_back({i, 0, i + 1, 1});
  ASSERT_FALSE(produce(pattern(1920, 1080), &before_, false, extra));
  EXPECT_EQ(parts_.size(), 12u);

  extra.resize(256);  // 256 is not more than 256
  ASSERT_FALSE(produce(pattern(1920, 1080), &before_, false, extra));
  ASSERT_FALSE(parts_.empty());
  size_t sent = 0;
  for (const auto& p : parts_) {
    EXPECT_FALSE(p.isFull);
    sent += p.tiles.size();
  }
  EXPECT_EQ(sent, 256u);
}

// With the pointer at (960, 540), tile (7, 4) has centre (960, 576) at squared distance 1296. Tile
// (8, 4) lies at 128² + 36² = 17,680 and tile (7, 5) at 164² = 26,896.
TEST_F(StreamPartsTest, NearestToThePointerFirstAndAlone) {
  notePointer(5000, 5000);  // (960, 540) on 1920 × 1080
  RGBAImage after = pattern(1920, 1080);
  const std::vector<std::pair<int, int>> tiles = {{0, 0}, {14, 8}, {7, 4}, {8, 4}, {1, 0}, {7, 5}, {0, 8}};
  for (auto [tx, ty] : tiles) touchTile(after, tx, ty);
  ASSERT_FALSE(produce(after, &before_, false));
  ASSERT_EQ(batchSizes(), (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(parts_[0].tiles, (std::vector<Rect>{{896, 512, 1024, 640}}));
  EXPECT_EQ(parts_[0].area, (Rect{896, 512, 1024, 640}));
  // Then by distance: (1024, 512) and (896, 640) next; the far corners last, ties in grid order.
  EXPECT_EQ(parts_[1].tiles, (std::vector<Rect>{{1024, 512, 1152, 640}, {896, 640, 1024, 768}}));
  EXPECT_EQ(parts_[1].area, (Rect{896, 512, 1152, 768}));
  // Tile (1, 0) at 768² + 476² = 816,400 comes before (0, 0) at 1,029,392. The corner tiles (0, 8)
  // and (14, 8) both lie at 896² + 512², and the tie keeps grid order.
  EXPECT_EQ(parts_[2].tiles,
            (std::vector<Rect>{{128, 0, 256, 128}, {0, 0, 128, 128}, {0, 1024, 128, 1080}, {1792, 1024, 1920, 1080}}));
}

TEST_F(StreamPartsTest, ExtraRectanglesJoinWithoutRepeats) {
  RGBAImage after = pattern(1920, 1080);
  touch(after, 130, 5);  // dirty (128, 0, 256, 128)
  struct Case {
    const char* name;
    std::vector<Rect> extra;
    std::vector<Rect> sent;
  };
  // Only rectangles exactly equal to a dirty tile are merged; an overlapping but different extra
  // is sent too.
  const Case cases[] = {
      {"equal to the dirty tile: sent once", {{128, 0, 256, 128}}, {{128, 0, 256, 128}}},
      {"overlapping: sent as well", {{130, 0, 256, 128}}, {{128, 0, 256, 128}, {130, 0, 256, 128}}},
      {"repeated extras once, empty ones never",
       {{0, 500, 10, 510}, {0, 500, 10, 510}, {3, 3, 3, 9}},
       {{128, 0, 256, 128}, {0, 500, 10, 510}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(produce(after, &before_, false, c.extra));
    std::vector<Rect> sent;
    for (const auto& p : parts_) sent.insert(sent.end(), p.tiles.begin(), p.tiles.end());
    // Sorting by row, then column, then far edges makes the comparison independent of the order
    // the parts were sent in.
    std::sort(sent.begin(), sent.end(), [](const Rect& a, const Rect& b) {
      return std::tie(a.minY, a.minX, a.maxX, a.maxY) < std::tie(b.minY, b.minX, b.maxX, b.maxY);
    });
    EXPECT_EQ(sent, c.sent);
  }
  // Areas that changed back still go out when they are extra.
  ASSERT_FALSE(produce(pattern(1920, 1080), &before_, false, {{0, 0, 64, 64}}));
  ASSERT_EQ(parts_.size(), 1u);
  EXPECT_EQ(parts_[0].tiles, (std::vector<Rect>{{0, 0, 64, 64}}));
}

// Seven changed tiles make batches of 1, 2 and 4. The emitter fails on its second call, and the
// producer returns that error without a third call.
TEST_F(StreamPartsTest, AnEmitErrorStopsTheProducer) {
  RGBAImage after = pattern(1920, 1080);
  for (int i = 0; i < 7; ++i) touchTile(after, i, 0);
  int calls = 0;
  Error e = forEachStreamPart(after.view(), &before_, 85, false, {}, [&](auto, const Rect&, bool) {
    return ++calls == 2 ? Error("use of closed network connection") : Error();
  });
  EXPECT_EQ(e.message(), "use of closed network connection");
  EXPECT_EQ(calls, 2);
}

// An extra reaching past 1920 × 1080 is not clipped: the whole call fails before any part is
// emitted.
TEST_F(StreamPartsTest, ExtraOutsideTheImageIsRefusedNotRead) {
  Error e = produce(pattern(1920, 1080), &before_, false, {{1900, 1000, 2000, 1100}});
  EXPECT_EQ(e.message(), "tile lies outside the screen image");
  EXPECT_TRUE(parts_.empty());
}

}  // namespace
}  // namespace wendlo::engine
