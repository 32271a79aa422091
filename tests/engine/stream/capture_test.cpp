// Capture policy over a fake Screen: the output size rule, the BGRX conversion, buffer
// reuse, converting only drawn areas, and failures.

#include "engine/stream/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_screen.hpp"

namespace wendlo::engine {
namespace {

using platform::CaptureResult;
using platform::PixelRect;
using platform::PixelSize;
using testing::FakeScreen;

// The table expects both sides scaled by the smaller of the two limit ratios. For 2880x1800 in
// 1920x1080 that is min(0.667, 0.6) = 0.6, giving 1728x1080. For 1280x1024 in 1280x720 it is
// 720/1024 = 0.703125, giving 900x720.
TEST(CaptureOutputSizeTest, FitsTheLimitKeepingTheAspect) {
  struct Case {
    int w, h;
    // A zero or negative value on either side means no limit at all, even when the other side has
    // one.
    int64_t maxW, maxH;
    PixelSize want;
  };
  // For 5000x1 in 100x100 the factor is 0.02, so the height comes out below 1 and is lifted to 1;
  // the mirrored case does the same for the width.
  const Case cases[] = {
      {2880, 1800, 1920, 1080, {1728, 1080}}, {3840, 2160, 1920, 1080, {1920, 1080}},
      {1280, 1024, 1280, 720, {900, 720}},    {1920, 1080, 1920, 1080, {1920, 1080}},  // fits already
      {1440, 900, 1920, 1080, {1440, 900}},                                            // smaller: never scaled up
      {2880, 1800, 0, 1080, {2880, 1800}},                                             // no limit
      {2880, 1800, 1920, 0, {2880, 1800}},    {2880, 1800, -5, -5, {2880, 1800}},
      {5000, 1, 100, 100, {100, 1}},  // a side computed as 0 is raised to 1
      {1, 5000, 100, 100, {1, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureOutputSize(c.w, c.h, c.maxW, c.maxH), c.want)
        << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
}

class CaptureTest : public ::testing::Test {
 protected:
  // Takes the capturer's lock first and hands it to captureScreenRGBA, which needs it as an
  // argument; the lock is held until the capture returns.
  CapturedScreen capture(int64_t maxW, int64_t maxH) {
    auto lock = capturer_.lock();
    return capturer_.captureScreenRGBA(lock, maxW, maxH);
  }
  FakeScreen screen_;
  // Declared after screen_ so the fake already exists when the capturer is built from it, since
  // members are constructed in declaration order.
  ScreenCapture capturer_{screen_};
};

TEST_F(CaptureTest, ConvertsBGRXToRGBAWithOpaqueAlpha) {
  // The padding makes the display stride wider than 3 * 4 bytes, so the conversion has to step
  // through rows by the source stride.
  screen_.show(3, 2, /*pad=*/8);
  // Bytes 0 to 3 are pixel (0, 0) in B, G, R, X order. The expected RGBA is 30, 20, 10, 255, so
  // the X byte 40 is dropped and alpha is forced to 255.
  screen_.setByte(0, 10);
  screen_.setByte(1, 20);
  screen_.setByte(2, 30);
  screen_.setByte(3, 40);
  auto c = capture(0, 0);
  ASSERT_NE(c.image, nullptr) << c.error.message();
  const RGBAImage& img = *c.image;
  ASSERT_EQ(img.width, 3);
  ASSERT_EQ(img.height, 2);
  EXPECT_EQ(img.stride, 12);  // packed, whatever the display's stride
  EXPECT_EQ(std::vector<uint8_t>(img.pix.begin(), img.pix.begin() + 4), (std::vector<uint8_t>{30, 20, 10, 255}));
  auto [r, g, b] = FakeScreen::pixel(2, 1);
  const uint8_t* p = img.row(1) + 8;
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{r, g, b, 255}));
}

TEST_F(CaptureTest, ReusesTheConversionBufferWhenNotScaling) {
  screen_.show(1920, 1080);
  // 1920x1080 fits the limit exactly, so no scaled copy is made and the conversion buffer itself
  // is returned.
  auto first = capture(1920, 1080);
  ASSERT_NE(first.image, nullptr);
  const uint8_t* pixels = first.image->pix.data();
  EXPECT_EQ(first.image->width, 1920);

  screen_.setByte(0, 99);  // B of pixel (0, 0)
  auto second = capture(1920, 1080);
  // Both results point to the same image, so a caller still holding the first sees it change when
  // the second capture is taken.
  EXPECT_EQ(second.image, first.image);
  EXPECT_EQ(second.image->pix.data(), pixels);
  // The B byte of pixel (0, 0) lands at index 2 of the RGBA output.
  EXPECT_EQ(second.image->pix[2], 99) << "the second capture overwrites the first";
}

TEST_F(CaptureTest, ScalesIntoAReusedBufferWithExactCorners) {
  screen_.show(2880, 1800);
  auto first = capture(1920, 1080);
  ASSERT_NE(first.image, nullptr);
  const RGBAImage& img = *first.image;
  EXPECT_EQ(img.width, 1728);
  EXPECT_EQ(img.height, 1080);
  auto expectPixel = [&](int dx, int dy, int sx, int sy) {
    auto [r, g, b] = FakeScreen::pixel(sx, sy);
    const uint8_t* p = img.row(dy) + 4 * dx;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{r, g, b, 255})) << dx << "," << dy;
  };
  // The last output column and row must take the last source column and row, 1727 from 2879 and
  // 1079 from 1799, so the scaler maps ends to ends.
  expectPixel(0, 0, 0, 0);
  expectPixel(1727, 0, 2879, 0);
  expectPixel(0, 1079, 0, 1799);
  expectPixel(1727, 1079, 2879, 1799);

  const uint8_t* pixels = img.pix.data();
  auto second = capture(1920, 1080);
  EXPECT_EQ(second.image, first.image);
  EXPECT_EQ(second.image->pix.data(), pixels);

  // A new limit replaces the scaled buffer; the conversion buffer stays.
  auto third = capture(1280, 720);
  ASSERT_NE(third.image, nullptr);
  // 2880x1800 in 1280x720 takes min(0.444, 0.4) = 0.4, giving 1152x720.
  EXPECT_EQ(third.image->width, 1152);
  EXPECT_EQ(third.image->height, 720);
}

// Where the screen tells what was drawn, only that is converted, and the image says so.
TEST_F(CaptureTest, ConvertsOnlyTheDrawnAreas) {
  screen_.show(300, 200);
  auto first = capture(0, 0);
  ASSERT_NE(first.image, nullptr);
  // With no earlier frame to compare against, the first capture marks the whole image as changed.
  EXPECT_TRUE(first.changed.everywhere);

  // Offset 2 within a BGRX pixel is its R byte, so flipping it makes the converted R equal r ^
  // 0xff.
  auto paint = [&](int x, int y) { screen_.flipByte(static_cast<size_t>(y) * screen_.stride() + 4 * x + 2); };
  paint(150, 100);  // drawn and reported
  paint(10, 10);    // changed behind the screen's back: a reported area is trusted
  // The fake takes areas as x, y, width, height, while the image reports left, top, right, bottom,
  // so {140, 90, 20, 20} becomes {140, 90, 160, 110}.
  screen_.setDrawn(std::vector<PixelRect>{{140, 90, 20, 20}});
  auto second = capture(0, 0);
  ASSERT_NE(second.image, nullptr);
  EXPECT_EQ(second.sequence, first.sequence + 1);
  EXPECT_FALSE(second.changed.everywhere);
  EXPECT_EQ(second.changed.areas, (std::vector<Rect>{{140, 90, 160, 110}}));
  auto [r, g, b] = FakeScreen::pixel(150, 100);
  EXPECT_EQ(second.image->row(100)[4 * 150], static_cast<uint8_t>(r ^ 0xff));
  auto [r0, g0, b0] = FakeScreen::pixel(10, 10);
  // Pixel (10, 10) still holds what the first capture converted, because the reused buffer is
  // written only inside the drawn areas.
  EXPECT_EQ(second.image->row(10)[4 * 10], r0) << "outside the drawn areas nothing is converted";

  // Scaled images are made again when anything was drawn, and reused when nothing was.
  screen_.setDrawn(std::vector<PixelRect>{});
  // 300x200 in 150x100 halves both sides.
  auto scaled = capture(150, 100);
  ASSERT_NE(scaled.image, nullptr);
  EXPECT_TRUE(scaled.changed.everywhere) << "the first scaled image";
  auto again = capture(150, 100);
  EXPECT_EQ(again.image, scaled.image);
  // With nothing drawn, the scaled image is handed back as it is, with an empty change list.
  EXPECT_FALSE(again.changed.everywhere);
  EXPECT_TRUE(again.changed.areas.empty());
  screen_.setDrawn(std::vector<PixelRect>{{0, 0, 1, 1}});
  // Any drawn area, even a single pixel, remakes the whole scaled image, so the change is reported
  // everywhere.
  EXPECT_TRUE(capture(150, 100).changed.everywhere);
}

TEST_F(CaptureTest, FailuresPassThroughAndKeepTheBuffers) {
  screen_.show(4, 4);
  auto good = capture(0, 0);
  ASSERT_NE(good.image, nullptr);
  // A copy rather than a reference, so the check below compares against the pixels as they were
  // before the failures.
  const std::vector<uint8_t> before = good.image->pix;

  struct Case {
    CaptureResult result;
    bool temporary;
  };
  const Case cases[] = {
      {CaptureResult::temporary(Error("display is changing")), true},
      {CaptureResult::permanent(Error("screen capture is unavailable")), false},
  };
  for (const Case& c : cases) {
    // The fake returns this result instead of a frame. Its message and its temporary flag must
    // reach the caller unchanged, with no image.
    screen_.setResult(c.result);
    auto r = capture(0, 0);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_EQ(r.error.message(), c.result.error.message());
    EXPECT_EQ(r.temporary, c.temporary);
    EXPECT_EQ(good.image->pix, before);
  }
}

TEST_F(CaptureTest, RefusesABrokenFrame) {
  screen_.show(4, 4);
  // Four pixels need 16 bytes per row, and a stride of 12 cannot hold them, so the frame is
  // rejected as a permanent error.
  screen_.setStride(12);  // narrower than 4 bytes per pixel
  auto r = capture(0, 0);
  EXPECT_EQ(r.image, nullptr);
  EXPECT_EQ(r.error.message(), "screen capture returned an invalid image");
  EXPECT_FALSE(r.temporary);
}

// When capture is already allowed the answer is true and no request is made. Otherwise a request
// is made only if asked for, and its grant becomes the answer. The last two rows each expect a
// count of one, so each setPermission starts the count again.
TEST_F(CaptureTest, PermissionAnswers) {
  struct Case {
    bool allowed, request, grant;
    bool want;
    int requests;
  };
  const Case cases[] = {
      {true, false, false, true, 0}, {true, true, false, true, 0},   {false, false, true, false, 0},
      {false, true, true, true, 1},  {false, true, false, false, 1},
  };
  for (const Case& c : cases) {
    screen_.setPermission(c.allowed, c.grant);
    EXPECT_EQ(capturer_.screenCaptureAllowed(c.request), c.want);
    EXPECT_EQ(screen_.requests(), c.requests);
  }
  screen_.show(640, 480);
  EXPECT_EQ(capturer_.screenSize(), (PixelSize{640, 480}));
}

}  // namespace
}  // namespace wendlo::engine
