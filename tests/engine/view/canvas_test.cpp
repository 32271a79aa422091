/*
 * Checks the receiving side of the stream. It covers decodeRemoteJPEG turning JPEG bytes into
 * opaque BGRA frames, blitBGRA copying a tile into a picture with clipping, and remoteCanvas
 * turning full-frame and tile messages into shared frames. Helpers build JPEGs with TurboJPEG and
 * wrap them in binary payloads or JSON wire messages, which then go through the wire decoder as a
 * connection would deliver them. A full frame must come first and sets the picture size from its
 * JPEG; tile payloads must state that size and are drawn in order. Frames already handed out must
 * never change, whatever later messages, resets or other threads do.
 */
#include "engine/view/canvas.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/wire.hpp"

namespace wendlo::engine {
namespace {

using FramePtr = remoteCanvas::FramePtr;

// Channels are ints so that differences from decoded bytes can go negative in near.
struct Rgb {
  int r, g, b;
};

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

// JPEG of raw pixels in any TurboJPEG pixel format.
std::vector<uint8_t> compress(const std::vector<uint8_t>& pixels, int w, int h, int pixelFormat, int subsamp,
                              int quality = 95) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 makes TurboJPEG take the row size from the width and pixel format, so the pixels
  // must be packed.
  const int rc = tjCompress2(tj, pixels.data(), w, 0, h, pixelFormat, &out, &size, subsamp, quality, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  // TurboJPEG allocated out because it started null; the bytes are copied out and the buffer is
  // released with tjFree before the handle is destroyed.
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::vector<uint8_t> solidJpeg(int w, int h, Rgb c, int subsamp = TJSAMP_444) {
  std::vector<uint8_t> rgb;
  // Three bytes per pixel in RGB order, matching TJPF_RGB.
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
  return compress(rgb, w, h, TJPF_RGB, subsamp);
}

// A JPEG made from flat Y, Cb and Cr planes, so the decoder's colour conversion is seen exactly.
std::vector<uint8_t> flatYCbCrJpeg(uint8_t y, uint8_t cb, uint8_t cr) {
  // Sixteen by sixteen at 4:4:4 gives every plane full size, and quality 100 keeps the flat
  // samples close to the values given.
  constexpr int kSide = 16;
  std::vector<uint8_t> py(kSide * kSide, y), pcb(kSide * kSide, cb), pcr(kSide * kSide, cr);
  const unsigned char* planes[3] = {py.data(), pcb.data(), pcr.data()};
  const int strides[3] = {kSide, kSide, kSide};
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(tj, planes, kSide, strides, kSide, TJSAMP_444, &out, &size, 100, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::array<int, 4> pixelAt(const RemoteFrame& f, int64_t x, int64_t y) {
  // Frames are BGRA: byte 0 is blue and byte 2 is red, and rows lie stride() bytes apart.
  const uint8_t* p = f.BGRA.data() + y * f.stride() + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Within JPEG tolerance of c, opaque.
::testing::AssertionResult near(const RemoteFrame& f, int64_t x, int64_t y, Rgb c, int tolerance = 3) {
  const auto p = pixelAt(f, x, y);
  // Colours are compared channel by channel within the tolerance, blue against byte 0, while alpha
  // must be exactly 255.
  if (std::abs(p[0] - c.b) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.r) <= tolerance &&
      p[3] == 255) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is BGRA " << p[0] << " " << p[1] << " "
                                       << p[2] << " " << p[3] << ", want RGB " << c.r << " " << c.g << " " << c.b;
}

WireMessage decodePayload(std::vector<uint8_t> payload) {
  WireMessage m;
  // The bytes move into a shared const vector for the wire decoder. On failure the test is marked
  // failed, but the partly filled message is still returned.
  const Error err = decodeWirePayload(std::make_shared<const std::vector<uint8_t>>(std::move(payload)), m);
  EXPECT_FALSE(err.failed()) << err.message();
  return m;
}

std::vector<uint8_t> framePayload(int w, int h, const std::vector<uint8_t>& jpeg) {
  // Layout: a kind byte, then width and height as little-endian 16-bit values in bytes 1 to 4,
  // then the JPEG from kFullFrameHeaderSize on. Only the low 16 bits of each size are kept.
  std::vector<uint8_t> p(kFullFrameHeaderSize + jpeg.size());
  p[0] = kFullFramePayload;
  p[1] = uint8_t(w), p[2] = uint8_t(w >> 8), p[3] = uint8_t(h), p[4] = uint8_t(h >> 8);
  std::copy(jpeg.begin(), jpeg.end(), p.begin() + kFullFrameHeaderSize);
  return p;
}

struct Tile {
  int x, y, w, h;
  std::vector<uint8_t> jpeg;
};

// Repacks the test tiles as encodedTile entries and lets the real marshaller build the binary tile
// payload.
std::vector<uint8_t> tilesPayload(int w, int h, const std::vector<Tile>& tiles) {
  std::vector<encodedTile> entries;
  for (const auto& t : tiles) entries.push_back({t.x, t.y, t.w, t.h, t.jpeg});
  return marshalBinaryTiles(w, h, entries);
}

// The same message in its JSON form, through the real encoder and decoder.
WireMessage jsonMessage(const std::string& type, const std::vector<uint8_t>& bytes) {
  WireMessage m;
  m.Type = type;
  m.Frame = SharedBytes(bytes);
  auto encoded = encodeWireMessage(m);
  EXPECT_TRUE(encoded.ok());
  return decodePayload(*encoded);
}

// Records a failure for an error or a null frame and then returns null, so callers can stop with
// ASSERT_NE instead of dereferencing.
FramePtr mustApply(remoteCanvas& canvas, const WireMessage& m) {
  auto result = canvas.applyMessage(m);
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_NE(result.ok() ? *result : nullptr, nullptr);
  return result.ok() ? *result : nullptr;
}

// Each subsampling is tried with saturated, neutral and mixed colours; every pixel must decode
// within 3 of the source and be opaque.
TEST(DecodeRemoteJPEG, SolidColoursAtEverySubsampling) {
  const Rgb colours[] = {kRed, kGreen, kBlue, {255, 255, 255}, {0, 0, 0}, {90, 160, 30}};
  for (int subsamp : {TJSAMP_444, TJSAMP_422, TJSAMP_420}) {
    for (const Rgb& c : colours) {
      // 17 × 9 is no whole number of blocks.
      auto frame = decodeRemoteJPEG(solidJpeg(17, 9, c, subsamp));
      ASSERT_TRUE(frame.ok()) << frame.error().message();
      ASSERT_EQ(frame->Width, 17);
      ASSERT_EQ(frame->Height, 9);
      // The decoded frame is packed: 17 pixels × 4 bytes = 68.
      EXPECT_EQ(frame->stride(), 68);
      ASSERT_EQ(frame->BGRA.size(), 17u * 9u * 4u);
      for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 17; ++x) ASSERT_TRUE(near(*frame, x, y, c)) << "subsampling " << subsamp;
      }
    }
  }
}

TEST(DecodeRemoteJPEG, GradientKeepsRowOrderAndChannels) {
  constexpr int kW = 96, kH = 64;
  // Red rises with x and green with y, so a flipped row order or swapped channels would put wrong
  // values at nearly every pixel.
  auto at = [](int x, int y) { return Rgb{x * 255 / (kW - 1), y * 255 / (kH - 1), 128}; };
  std::vector<uint8_t> rgb;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) rgb.insert(rgb.end(), {uint8_t(at(x, y).r), uint8_t(at(x, y).g), 128});
  }
  auto frame = decodeRemoteJPEG(compress(rgb, kW, kH, TJPF_RGB, TJSAMP_444));
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  for (int y = 0; y < kH; ++y) {
    // Tolerance 6 allows for compression loss on a gradient.
    for (int x = 0; x < kW; ++x) ASSERT_TRUE(near(*frame, x, y, at(x, y), 6));
  }
}

// The expected values fit the usual YCbCr conversion: R = Y + 1.402 (Cr − 128), G = Y − 0.344 (Cb
// − 128) − 0.714 (Cr − 128) and B = Y + 1.772 (Cb − 128), rounded and clamped to 0..255. For Y 255
// and Cr 255, red reaches 433 and clamps, while green is 255 − 90.7 ≈ 164.
TEST(DecodeRemoteJPEG, ColourConversionOfKnownSamples) {
  struct Case {
    uint8_t y, cb, cr;
    Rgb want;
  };
  const Case cases[] = {
      {128, 128, 128, {128, 128, 128}},
      {255, 128, 255, {255, 164, 255}},  // red clamps
      {0, 128, 128, {0, 0, 0}},
      {76, 85, 255, {254, 0, 0}},
  };
  for (const auto& c : cases) {
    auto frame = decodeRemoteJPEG(flatYCbCrJpeg(c.y, c.cb, c.cr));
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    // Tolerance 0: the conversion must match exactly.
    EXPECT_TRUE(near(*frame, 5, 7, c.want, 0)) << "Y " << int(c.y) << " Cb " << int(c.cb) << " Cr " << int(c.cr);
  }
}

TEST(DecodeRemoteJPEG, GreyscaleGivesEqualChannels) {
  constexpr int kW = 24, kH = 16;
  std::vector<uint8_t> grey;
  for (int y = 0; y < kH; ++y) {
    // The left half has level 77 and the right half 200, with the edge at column 12.
    for (int x = 0; x < kW; ++x) grey.push_back(x < 12 ? 77 : 200);
  }
  auto frame = decodeRemoteJPEG(compress(grey, kW, kH, TJPF_GRAY, TJSAMP_GRAY, 100));
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const auto p = pixelAt(*frame, x, y);
      // A single-component JPEG must expand into three equal colour bytes.
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_EQ(p[3], 255);
      // Away from the edge between the two halves the level is kept.
      if (x < 6 || x > 17) {
        EXPECT_NEAR(p[2], x < 12 ? 77 : 200, 1) << x << ", " << y;
      }
    }
  }
}

// The expected colours fit channel × K / 255: C 200 with K 128 gives 200 × 128 / 255 ≈ 100, and K
// 0 gives black whatever the other inks.
TEST(DecodeRemoteJPEG, CmykIsConvertedToLight) {
  struct Case {
    std::array<uint8_t, 4> cmyk;  // TurboJPEG's convention: 255 is no ink
    Rgb want;
  };
  const Case cases[] = {
      {{255, 255, 255, 255}, {255, 255, 255}},
      {{255, 128, 0, 255}, {255, 128, 0}},
      {{200, 100, 50, 128}, {100, 50, 25}},
      {{255, 255, 255, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16 * 8; ++i) pixels.insert(pixels.end(), c.cmyk.begin(), c.cmyk.end());
    auto frame = decodeRemoteJPEG(compress(pixels, 16, 8, TJPF_CMYK, TJSAMP_444));
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->Width, 16);
    EXPECT_TRUE(near(*frame, 3, 3, c.want, 4));
  }
}

// A baseline JPEG whose header states the given size (the SOF0 fields patched).
std::vector<uint8_t> withStatedSize(std::vector<uint8_t> jpeg, int w, int h) {
  // The loop stops 8 bytes before the end so every patched index stays inside the data. After the
  // FF C0 marker come a two-byte length and a precision byte, then height and width as big-endian
  // 16-bit values at offsets 5 to 8.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

// A null want accepts any non-empty message except the size refusal, so decoder failures are told
// apart from the size check.
TEST(DecodeRemoteJPEG, Refusals) {
  const auto good = solidJpeg(16, 16, kRed);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;  // exact text, or nullptr for the decoder's own
  };
  const Case cases[] = {
      {"no bytes", {}, nullptr},
      {"not a JPEG", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, nullptr},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), nullptr},
      {"8193 wide", solidJpeg(8193, 8, kRed), "remote frame dimensions are invalid"},
      {"8193 high", solidJpeg(8, 8193, kRed), "remote frame dimensions are invalid"},
      // Stated far beyond its data: refused before any allocation.
      {"header claims 60000 × 60000", withStatedSize(good, 60000, 60000), "remote frame dimensions are invalid"},
      {"header claims width 0", withStatedSize(good, 0, 16), nullptr},
  };
  for (const auto& c : cases) {
    auto frame = decodeRemoteJPEG(c.bytes);
    ASSERT_FALSE(frame.ok()) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(frame.error().message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(frame.error().message().empty()) << c.name;
      EXPECT_NE(frame.error().message(), "remote frame dimensions are invalid") << c.name;
    }
    // A failure leaves nothing behind for the next image decoded on this thread.
    auto next = decodeRemoteJPEG(good);
    EXPECT_TRUE(next.ok()) << "after " << c.name << ": " << next.error().message();
  }
  // 8193 on either side is refused while 8192 wide decodes, so 8192 is the largest side accepted.
  auto ok = decodeRemoteJPEG(solidJpeg(8192, 8, kRed));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
}

// The 3 × 2 tile holds bytes 1 to 24, each distinct, so any misplaced or missing byte shows. The
// cases place it on every edge, partly off each side, wholly outside and at the most negative x.
TEST(BlitBGRA, ClipsToThePicture) {
  constexpr int64_t kDw = 8, kDh = 6;
  RemoteFrame tile;
  tile.Width = 3;
  tile.Height = 2;
  for (int i = 0; i < 3 * 2 * 4; ++i) tile.BGRA.push_back(uint8_t(i + 1));
  struct Case {
    int64_t x, y;
    int64_t statedDh;  // what the caller claims; the buffer always holds kDh rows
  };
  const Case cases[] = {{0, 0, kDh},   {5, 4, kDh},
                        {6, 0, kDh},   {0, 5, kDh},
                        {-1, -1, kDh}, {-2, 3, kDh},
                        {8, 0, kDh},   {0, 6, kDh},
                        {-3, 0, kDh},  {0, -2, kDh},
                        {7, 5, kDh},   {2, 5, 1000},
                        {2, 4, kDh},   {std::numeric_limits<int64_t>::min(), 0, kDh}};
  for (const auto& c : cases) {
    // Guard bytes past the span must stay 0xEE, so no write may pass the span even when statedDh
    // claims 1000 rows; in case (2, 5, 1000) row 5 is drawn and row 6 is not.
    std::vector<uint8_t> buffer(4 * kDw * kDh + 16, 0xEE);  // 16 guard bytes past the picture
    std::vector<uint8_t> want = buffer;
    // The expected buffer is built pixel by pixel, skipping every pixel outside the 8 × 6 picture.
    for (int64_t r = 0; r < tile.Height; ++r) {
      for (int64_t col = 0; col < tile.Width; ++col) {
        const int64_t px = c.x + col, py = c.y + r;
        if (px < 0 || px >= kDw || py < 0 || py >= kDh) continue;
        std::copy_n(tile.BGRA.begin() + 4 * (r * tile.Width + col), 4, want.begin() + 4 * (py * kDw + px));
      }
    }
    blitBGRA(std::span(buffer).first(4 * kDw * kDh), kDw, c.statedDh, c.x, c.y, tile);
    EXPECT_EQ(buffer, want) << "at (" << c.x << ", " << c.y << ")";
  }
}

// The canvas takes its size from the JPEG, so the tile payload must state 64 × 48; one stating the
// header's 100 × 100 is refused.
TEST(RemoteCanvas, FrameSetsThePictureFromTheJpegsOwnSize) {
  remoteCanvas canvas;
  // The payload header says 100 × 100; the JPEG is 64 × 48 and that counts.
  auto frame = mustApply(canvas, decodePayload(framePayload(100, 100, solidJpeg(64, 48, kBlue))));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->Width, 64);
  EXPECT_EQ(frame->Height, 48);
  EXPECT_TRUE(near(*frame, 63, 47, kBlue));

  // Tiles go by the picture's size.
  auto refused = canvas.applyTiles(tilesPayload(100, 100, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "tile update needs a full frame first");
  auto tiled = canvas.applyTiles(tilesPayload(64, 48, {{0, 0, 8, 8, solidJpeg(8, 8, kRed)}}));
  ASSERT_TRUE(tiled.ok()) << tiled.error().message();

  // A new frame of another size resizes the canvas.
  auto smaller = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(32, 16, kGreen))));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(smaller->Width, 32);
  EXPECT_EQ(smaller->Height, 16);
  // After the 32 × 16 frame a payload stating 64 × 48 is refused, and an 8 × 8 tile at (24, 8)
  // reaches the bottom-right pixel (31, 15).
  EXPECT_FALSE(canvas.applyTiles(tilesPayload(64, 48, {})).ok());
  auto resized = canvas.applyTiles(tilesPayload(32, 16, {{24, 8, 8, 8, solidJpeg(8, 8, kRed)}}));
  ASSERT_TRUE(resized.ok()) << resized.error().message();
  EXPECT_TRUE(near(**resized, 0, 0, kGreen));
  EXPECT_TRUE(near(**resized, 31, 15, kRed));
}

// Both the binary and the JSON form of each message are applied, with the same expectations.
TEST(RemoteCanvas, TilesComposeInPayloadOrder) {
  for (bool json : {false, true}) {
    remoteCanvas canvas;
    const auto frameBytes = solidJpeg(64, 48, kBlue);
    auto first =
        mustApply(canvas, json ? jsonMessage("frame", frameBytes) : decodePayload(framePayload(64, 48, frameBytes)));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Changed.everywhere);
    const auto tiles = tilesPayload(64, 48,
                                    {
                                        {0, 0, 16, 16, solidJpeg(16, 16, kRed)},
                                        {48, 32, 16, 16, solidJpeg(16, 16, kGreen)},  // touches the far corner
                                        {8, 8, 16, 16, solidJpeg(16, 16, kYellow)},   // over the red one
                                    });
    auto frame = mustApply(canvas, json ? jsonMessage("tiles", tiles) : decodePayload(tiles));
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->Width, 64);
    ASSERT_EQ(frame->Height, 48);
    // The yellow tile covers 8..23 on both axes, so (2, 2) and (15, 2) keep red while (10, 10)
    // shows the later yellow tile.
    EXPECT_TRUE(near(*frame, 2, 2, kRed));
    EXPECT_TRUE(near(*frame, 15, 2, kRed));
    EXPECT_TRUE(near(*frame, 10, 10, kYellow));
    EXPECT_TRUE(near(*frame, 23, 23, kYellow));
    EXPECT_TRUE(near(*frame, 24, 24, kBlue));
    EXPECT_TRUE(near(*frame, 40, 5, kBlue));
    EXPECT_TRUE(near(*frame, 48, 32, kGreen));
    EXPECT_TRUE(near(*frame, 63, 47, kGreen));
    EXPECT_TRUE(near(*frame, 47, 47, kBlue));
    // What a window must repaint: the next picture, changed only under the tiles.
    EXPECT_EQ(frame->Sequence, first->Sequence + 1);
    EXPECT_FALSE(frame->Changed.everywhere);
    // Changed areas list each applied tile in payload order as a rectangle, without merging
    // overlaps.
    EXPECT_EQ(frame->Changed.areas, (std::vector<Rect>{{0, 0, 16, 16}, {48, 32, 64, 48}, {8, 8, 24, 24}}));
  }
}

TEST(RemoteCanvas, UnusableTilesAreSkipped) {
  remoteCanvas canvas;
  auto first = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(64, 48, kBlue))));
  ASSERT_NE(first, nullptr);

  // 15 wide where the entry says 16, bytes that are no JPEG, and a greyscale JPEG of the
  // right size, which applies.
  std::vector<uint8_t> grey(16 * 16, 60);
  // The first entry is skipped because its JPEG is 15 wide, and the second because its bytes are
  // not a decodable JPEG; only the greyscale tile lands, at 32..47.
  auto frame =
      mustApply(canvas, decodePayload(tilesPayload(64, 48,
                                                   {
                                                       {0, 0, 16, 16, solidJpeg(15, 16, kRed)},
                                                       {16, 0, 16, 16, {0xFF, 0xD8, 0xFF, 0x00, 1, 2}},
                                                       {32, 0, 16, 16, compress(grey, 16, 16, TJPF_GRAY, TJSAMP_GRAY)},
                                                   })));
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(near(*frame, 0, 0, kBlue));
  EXPECT_TRUE(near(*frame, 15, 15, kBlue));
  EXPECT_TRUE(near(*frame, 20, 5, kBlue));
  EXPECT_TRUE(near(*frame, 40, 5, {60, 60, 60}));
  EXPECT_EQ(frame->Changed.areas, (std::vector<Rect>{{32, 0, 48, 16}})) << "only the tile that applied";

  // When every tile is skipped there is still a new frame, equal in content.
  auto again = mustApply(canvas, decodePayload(tilesPayload(64, 48, {{0, 0, 16, 16, solidJpeg(16, 15, kRed)}})));
  // Even with nothing applied, a new frame object with its own buffer comes back, with identical
  // bytes and an empty changed list.
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, frame);
  EXPECT_NE(again->BGRA.data(), frame->BGRA.data());
  EXPECT_EQ(again->BGRA, frame->BGRA);
  EXPECT_FALSE(again->Changed.everywhere);
  EXPECT_TRUE(again->Changed.areas.empty());
}

// Byte snapshots taken right after each apply must still match after later tiles, a dropped frame
// and a reset.
TEST(RemoteCanvas, FramesHandedOutNeverChange) {
  remoteCanvas canvas;
  auto first = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(64, 48, kBlue))));
  ASSERT_NE(first, nullptr);
  const auto firstBytes = first->BGRA;

  auto second = mustApply(canvas, decodePayload(tilesPayload(64, 48, {{0, 0, 32, 32, solidJpeg(32, 32, kRed)}})));
  ASSERT_NE(second, nullptr);
  const auto secondBytes = second->BGRA;
  auto third = mustApply(canvas, decodePayload(tilesPayload(64, 48, {{16, 16, 32, 32, solidJpeg(32, 32, kGreen)}})));
  ASSERT_NE(third, nullptr);

  EXPECT_EQ(first->BGRA, firstBytes);
  EXPECT_EQ(second->BGRA, secondBytes);
  // The second picture differs from the first, so the snapshot comparison would notice one buffer
  // being written for both.
  EXPECT_NE(second->BGRA, firstBytes);
  EXPECT_TRUE(near(*second, 20, 20, kRed));
  EXPECT_TRUE(near(*third, 20, 20, kGreen));
  EXPECT_TRUE(near(*third, 5, 5, kRed));

  // A dropped frame's buffer may serve the next picture; held ones stay as they were.
  first.reset();
  const auto thirdBytes = third->BGRA;
  auto fourth = mustApply(canvas, decodePayload(tilesPayload(64, 48, {{0, 0, 16, 16, solidJpeg(16, 16, kBlue)}})));
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(second->BGRA, secondBytes);
  EXPECT_EQ(third->BGRA, thirdBytes);
  EXPECT_TRUE(near(*fourth, 20, 20, kGreen));

  // A reset leaves the frames alone as well.
  canvas.reset();
  EXPECT_EQ(second->BGRA, secondBytes);
}

// Pictures are composed in reused buffers patched with only the areas changed since; every
// picture must still equal a plain composition, whichever frames the UI holds or drops.
TEST(RemoteCanvas, ReusedBuffersComposeLikeFreshCopies) {
  // The expected picture is kept separately by blitting the same decoded tile bytes, so JPEG loss
  // affects both sides equally.
  remoteCanvas canvas;
  auto frame = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(64, 48, kBlue))));
  ASSERT_NE(frame, nullptr);
  std::vector<uint8_t> expected = frame->BGRA;
  const Rgb colours[] = {kRed, kGreen, kYellow, kBlue};
  std::vector<std::pair<FramePtr, std::vector<uint8_t>>> held;
  uint32_t seed = 7;
  // A fixed linear congruential sequence from seed 7, so every run places and holds the same
  // tiles.
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 80; ++i) {
    if (i == 40) {  // a full frame in the middle starts the history again
      frame = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(64, 48, kGreen))));
      expected = frame->BGRA;
      continue;
    }
    // x below 56 and y below 40 keep the 8 × 8 tile inside 64 × 48.
    const int x = static_cast<int>(next(56)), y = static_cast<int>(next(40));
    const auto jpeg = solidJpeg(8, 8, colours[i % 4]);
    auto tile = decodeRemoteJPEG(jpeg);
    ASSERT_TRUE(tile.ok());
    blitBGRA(expected, 64, 48, x, y, *tile);
    frame = mustApply(canvas, decodePayload(tilesPayload(64, 48, {{x, y, 8, 8, jpeg}})));
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->BGRA, expected) << "picture " << i;
    // About a third of frames are held. One is dropped at random, or always when more than three
    // are held, and every held frame must keep its bytes.
    if (next(3) == 0) held.emplace_back(frame, frame->BGRA);
    if (!held.empty() && (held.size() > 3 || next(2) == 0)) held.erase(held.begin());
    for (const auto& [f, bytes] : held) ASSERT_EQ(f->BGRA, bytes) << "a held frame changed at picture " << i;
  }
}

TEST(RemoteCanvas, NoNewPictureWithoutError) {
  remoteCanvas canvas;
  auto original = mustApply(canvas, decodePayload(framePayload(64, 48, solidJpeg(64, 48, kBlue))));
  ASSERT_NE(original, nullptr);

  auto typed = [](const char* type, std::vector<uint8_t> bytes) {
    WireMessage m;
    m.Type = type;
    m.Frame = SharedBytes(std::move(bytes));
    return m;
  };
  // One byte over 5 MiB: only the JSON form can carry it.
  std::vector<uint8_t> oversize = solidJpeg(64, 48, kRed);
  oversize.resize(kMaxJPEGBytes + 1);
  // Each message must give no picture and no error: an empty or oversized frame, types the canvas
  // does not draw, and Frame, since the type is matched by case.
  const WireMessage cases[] = {
      typed("frame", {}),
      typed("frame", oversize),
      typed("input", solidJpeg(8, 8, kRed)),
      typed("disconnect", {}),
      typed("Frame", solidJpeg(8, 8, kRed)),
  };
  for (const auto& m : cases) {
    auto result = canvas.applyMessage(m);
    ASSERT_TRUE(result.ok()) << m.Type << ": " << result.error().message();
    EXPECT_EQ(*result, nullptr) << m.Type << " of " << m.Frame.size() << " bytes";
  }
  // An empty tile payload yields a copy of the current picture, which shows the picture is still
  // the original.
  auto probe = canvas.applyTiles(tilesPayload(64, 48, {}));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ((*probe)->BGRA, original->BGRA);
}

// Each case starts with a fresh canvas. Afterwards an empty tile payload probes the state: it must
// return the previous picture unchanged, or be refused when no picture existed.
TEST(RemoteCanvas, RefusalsLeaveTheCanvasUnchanged) {
  enum Setup { Empty, Picture, PictureThenReset };
  const auto good = solidJpeg(64, 48, kBlue);
  // A tile payload that claims one more tile than it carries, as its JSON form may.
  auto shortCount = tilesPayload(64, 48, {{0, 0, 8, 8, solidJpeg(8, 8, kRed)}});
  shortCount[5] = 2;
  struct Case {
    const char* name;
    Setup setup;
    WireMessage message;
    const char* want;  // nullptr: the decoder's own text
  };
  // Both a tile payload with a wrong count and a JPEG sent as tiles fail with the size message.
  const Case cases[] = {
      {"tiles before any frame", Empty, decodePayload(tilesPayload(64, 48, {})),
       "tile update needs a full frame first"},
      {"tiles for another size", Picture, decodePayload(tilesPayload(60, 48, {})),
       "tile update needs a full frame first"},
      {"tiles after reset", PictureThenReset, decodePayload(tilesPayload(64, 48, {})),
       "tile update needs a full frame first"},
      {"tile payload that fails validation", Picture, jsonMessage("tiles", shortCount),
       "remote frame dimensions are invalid"},
      {"tiles JSON holding no tile payload", Picture, jsonMessage("tiles", good),
       "remote frame dimensions are invalid"},
      {"frame that is no JPEG", Picture, decodePayload(framePayload(64, 48, {'n', 'o', 'p', 'e'})), nullptr},
      {"frame cut short", Picture,
       decodePayload(framePayload(64, 48, std::vector<uint8_t>(good.begin(), good.begin() + good.size() - 40))),
       nullptr},
      {"frame above 8192", Picture, decodePayload(framePayload(64, 48, solidJpeg(8200, 8, kRed))),
       "remote frame dimensions are invalid"},
  };
  for (const auto& c : cases) {
    remoteCanvas canvas;
    FramePtr before;
    if (c.setup != Empty) before = mustApply(canvas, decodePayload(framePayload(64, 48, good)));
    // reset drops the picture, so the probe below must be refused just as on an empty canvas.
    if (c.setup == PictureThenReset) canvas.reset(), before = nullptr;

    auto result = canvas.applyMessage(c.message);
    ASSERT_FALSE(result.ok()) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(result.error().message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(result.error().message().empty()) << c.name;
    }

    auto probe = canvas.applyTiles(tilesPayload(64, 48, {}));
    if (before) {
      ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error().message();
      EXPECT_EQ((*probe)->BGRA, before->BGRA) << c.name;
    } else {
      ASSERT_FALSE(probe.ok()) << c.name;
      EXPECT_EQ(probe.error().message(), "tile update needs a full frame first") << c.name;
    }
  }
}

// Folds every byte in with XOR and a multiply, so a changed byte almost surely changes the sum.
uint64_t checksum(const RemoteFrame& f) {
  uint64_t sum = 1469598103934665603ull;
  for (uint8_t b : f.BGRA) sum = (sum ^ b) * 1099511628211ull;
  return sum;
}

// One task applies frames and tiles and hands each picture over, another keeps and reads
// them, a third resets the canvas now and then.
TEST(CanvasConcurrency, HeldFramesStayIntactWhileTilesApply) {
  // The writer publishes pictures through slot under slotMu, and the resetter calls reset every
  // millisecond until the writer is done. This thread reads slot and keeps up to 64 frames with
  // their checksums.
  remoteCanvas canvas;
  const WireMessage full = decodePayload(framePayload(64, 48, solidJpeg(64, 48, kBlue)));
  const Rgb colours[] = {kRed, kGreen, kYellow};
  std::vector<WireMessage> tileMessages;
  for (int i = 0; i < 12; ++i) {
    tileMessages.push_back(decodePayload(
        tilesPayload(64, 48, {{(i * 16) % 64, (i * 8) % 32, 16, 16, solidJpeg(16, 16, colours[i % 3])}})));
  }

  std::mutex slotMu;  // guards slot
  FramePtr slot;
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, resets{0};

  std::thread writer([&] {
    // Long enough for the other two to take part, however the threads are scheduled.
    for (int i = 0; i < 200 || seen < 50 || resets < 3; ++i) {
      if (i > 200000) break;
      auto result = canvas.applyMessage(tileMessages[i % tileMessages.size()]);
      // Refused after a reset: a full frame starts the picture again.
      if (!result.ok()) result = canvas.applyMessage(full);
      if (result.ok() && *result) {
        std::lock_guard lock(slotMu);
        slot = *result;
      }
    }
    done = true;
  });
  std::thread resetter([&] {
    while (!done) {
      canvas.reset();
      ++resets;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<std::pair<FramePtr, uint64_t>> held;
  bool intact = true;
  while (!done && intact) {
    FramePtr frame;
    {
      std::lock_guard lock(slotMu);
      frame = slot;
    }
    // Skips an empty slot or the frame already taken last time, so each distinct picture is
    // checked once.
    if (!frame || (!held.empty() && held.back().first == frame)) {
      std::this_thread::yield();
      continue;
    }
    // Every frame read must hold the full 64 × 48 × 4 bytes.
    intact = frame->BGRA.size() == 64u * 48u * 4u;
    held.emplace_back(frame, checksum(*frame));
    ++seen;
    // At every eighth held frame all held checksums are checked again, which finds a frame changed
    // after it was handed out.
    if (held.size() % 8 == 0) {
      for (const auto& [f, sum] : held) intact = intact && checksum(*f) == sum;
    }
    if (held.size() > 64) held.erase(held.begin());
  }
  writer.join();
  resetter.join();
  EXPECT_TRUE(intact);
  // After both threads have stopped, every remaining held frame is checked once more.
  for (const auto& [f, sum] : held) EXPECT_EQ(checksum(*f), sum);
  EXPECT_GE(seen.load(), 50);
}

}  // namespace
}  // namespace wendlo::engine
