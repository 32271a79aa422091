// JPEG coding: fidelity (PSNR after a round trip), the baseline 4:2:0 form, the quality
// clamp and the too-large loop, tile batches, and the pooled encoders under threads.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "engine/stream/stream.hpp"

namespace wendlo::engine {
namespace {

// Gradients with a few hard-edged boxes, like a desktop.
RGBAImage desktop(int w, int h) {
  RGBAImage img;
  img.resize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // In 40x30 cells, the diagonal bands where x / 40 + y / 30 is a multiple of 5 get one flat
      // colour, which gives hard edges against the gradients.
      bool box = (x / 40 + y / 30) % 5 == 0;
      p[0] = box ? 250 : static_cast<uint8_t>(x * 255 / w);
      p[1] = box ? 30 : static_cast<uint8_t>(y * 255 / h);
      p[2] = box ? 60 : static_cast<uint8_t>((x + y) * 127 / (w + h));
      p[3] = 255;
    }
  }
  return img;
}

RGBAImage noise(int w, int h, uint32_t seed) {
  RGBAImage img;
  img.resize(w, h);
  std::mt19937 rng(seed);
  // Every byte is random, alpha included. The fixed seed gives the same image on every run, and
  // noise compresses badly enough to reach the size limit.
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng());
  return img;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int subsamp = -1;
  std::vector<uint8_t> rgba;
};

// Reads the size and subsampling from the header, then decodes to packed RGBA, where pitch 0 means
// width * 4. rgba stays empty if either step fails.
Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle t = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp, &colorspace) == 0) {
    d.rgba.resize(static_cast<size_t>(d.width) * d.height * 4);
    if (tjDecompress2(t, jpeg.data(), jpeg.size(), d.rgba.data(), d.width, 0, d.height, TJPF_RGBA, 0) != 0) {
      d.rgba.clear();
    }
  }
  tjDestroy(t);
  return d;
}

double psnr(const RGBAImage& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // b is read as a packed width * 4 buffer. Only R, G and B are compared; alpha is skipped.
        double d = double(a.row(y)[4 * x + c]) - b[(static_cast<size_t>(y) * a.width + x) * 4 + c];
        sum += d * d;
        ++n;
      }
    }
  }
  // PSNR is 10 log10(255^2 / mean squared error); a higher value means a closer picture.
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

bool hasMarker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == marker) return true;
  }
  return false;
}

TEST(EncodeJPEGTest, RoundTripKeepsThePicture) {
  // 4:2:0 blurs the colour of the hard box edges, which caps PSNR near 33 dB here; a
  // swapped channel order or a wrong stride falls far below 20.
  const RGBAImage img = desktop(320, 200);
  double previous = 0;
  // The qualities are in rising order, so each must beat the PSNR of the one before.
  for (int quality : {52, 85, 95}) {
    SCOPED_TRACE(quality);
    auto jpeg = encodeJPEG(img.view(), quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
    Decoded d = decode(*jpeg);
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 200);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    EXPECT_TRUE(hasMarker(*jpeg, 0xc0)) << "baseline frame header";
    EXPECT_FALSE(hasMarker(*jpeg, 0xc2)) << "no progressive frame header";
    ASSERT_FALSE(d.rgba.empty());
    double db = psnr(img, d.rgba);
    EXPECT_GT(db, 30.0);
    EXPECT_GT(db, previous) << "higher quality, closer picture";
    previous = db;
  }
}

TEST(EncodeJPEGTest, QualityIsClampedTo52Through95) {
  const RGBAImage img = desktop(96, 64);
  auto at = [&](int q) { return *encodeJPEG(img.view(), q); };
  // Qualities below 52 give the bytes of 52, and above 95 the bytes of 95. The 60 case differing
  // from 52 shows these comparisons can fail.
  EXPECT_EQ(at(40), at(52));
  EXPECT_EQ(at(-3), at(52));
  EXPECT_EQ(at(99), at(95));
  EXPECT_NE(at(60), at(52));
}

TEST(EncodeJPEGTest, RetryLowersQualityInStepsOfTen) {
  const size_t big = kMaxJpegBytes + 1;
  struct Case {
    int quality;
    size_t bytes;
    int next;
  };
  // Only a size above kMaxJpegBytes retries, and only from a quality above 52, ten lower each
  // time; 53 still goes to 43. A result of 0 means keep what was made.
  const Case cases[] = {
      {85, big, 75}, {55, big, 45}, {53, big, 43}, {52, big, 0}, {45, big, 0}, {95, kMaxJpegBytes, 0}, {95, 100, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(retryJPEGQuality(c.quality, c.bytes), c.next) << c.quality << " " << c.bytes;
}

TEST(EncodeJPEGTest, TooLargeResultIsEncodedAgainLower) {
  // Noise of this size makes 5.8 MiB at quality 95 and 3.7 MiB at 85.
  const RGBAImage img = noise(2880, 1800, 7);
  auto jpeg = encodeJPEG(img.view(), 95);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_LE(jpeg->size(), kMaxJpegBytes);
  // One step down, from 95 to 85, already fits, so the result equals the plain encoding at 85.
  EXPECT_EQ(*jpeg, *encodeJPEG(img.view(), 85));
}

TEST(EncodeJPEGTest, EncodesAViewWithItsOwnStride) {
  const RGBAImage img = desktop(300, 200);
  const Rect r{37, 11, 37 + 50, 11 + 40};
  RGBAImage copy;
  copy.resize(50, 40);
  for (int y = 0; y < 40; ++y) std::copy_n(img.row(11 + y) + 4 * 37, 4 * 50, copy.row(y));
  // The 50x40 sub-view at (37, 11) reads rows with the parent's 1200-byte stride, and must encode
  // to the same bytes as a packed copy of those pixels.
  EXPECT_EQ(*encodeJPEG(img.view().sub(r), 85), *encodeJPEG(copy.view(), 85));
}

TEST(EncodeTilesTest, OneJPEGPerRectangleInOrder) {
  const RGBAImage img = desktop(300, 200);
  // Rects are left, top, right, bottom. Tiles report x, y, width and height, and come back in the
  // order given, not sorted.
  const std::vector<Rect> rects = {{128, 128, 256, 200}, {0, 0, 128, 128}, {256, 0, 300, 5}};
  auto batch = encodeTiles(img.view(), rects, 80);
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ(batch->tiles.size(), 3u);
  for (size_t i = 0; i < rects.size(); ++i) {
    const encodedTile& t = batch->tiles[i];
    EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), rects[i]);
    // Each tile's jpeg views the bytes held in batch->jpegs rather than owning a copy.
    EXPECT_EQ(t.jpeg.data(), batch->jpegs[i].data());
    Decoded d = decode(batch->jpegs[i]);
    EXPECT_EQ(d.width, t.w);
    EXPECT_EQ(d.height, t.h);
  }
  auto moved = std::move(*batch);
  // Moving a std::vector keeps its heap buffer, so the tile views stay valid after the batch is
  // moved.
  EXPECT_EQ(moved.tiles[0].jpeg.data(), moved.jpegs[0].data()) << "moving keeps the borrowed bytes";

  // The second rect ends at x = 310 on a 300-wide image, so the whole batch is refused even though
  // the first rect fits.
  const std::vector<Rect> outside = {{0, 0, 10, 10}, {290, 190, 310, 200}};
  auto refused = encodeTiles(img.view(), outside, 80);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "tile lies outside the screen image");
}

TEST(EncodeJPEGTest, FullFramePayloadHeader) {
  const RGBAImage img = desktop(1920, 1080);
  auto payload = encodeFullFrame(img.view(), 85);
  ASSERT_TRUE(payload.ok());
  // Five header bytes come first, followed by exactly the bytes encodeJPEG gives for the same
  // image and quality.
  EXPECT_EQ(std::vector<uint8_t>(payload->begin(), payload->begin() + 5),
            (std::vector<uint8_t>{0x01, 0x80, 0x07, 0x38, 0x04}));
  EXPECT_EQ(std::vector<uint8_t>(payload->begin() + 5, payload->end()), *encodeJPEG(img.view(), 85));
}

TEST(JPEGConcurrencyTest, PooledEncodersGiveTheSameBytesFromManyThreads) {
  std::vector<RGBAImage> images;
  std::vector<std::vector<uint8_t>> want;
  for (int i = 0; i < 6; ++i) {
    images.push_back(i % 2 ? noise(64 + 16 * i, 48 + 8 * i, i) : desktop(200 + 40 * i, 120 + 20 * i));
    // The expected bytes are made on one thread before any concurrency starts.
    want.push_back(*encodeJPEG(images.back().view(), 70 + i));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < images.size(); ++i) {
          // Each thread starts at a different image, so different threads encode different images
          // at the same moment.
          size_t k = (i + t) % images.size();
          auto got = encodeJPEG(images[k].view(), 70 + static_cast<int>(k));
          // Each thread writes only its own slot of mismatches, so the counters need no lock.
          if (!got.ok() || *got != want[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace wendlo::engine
