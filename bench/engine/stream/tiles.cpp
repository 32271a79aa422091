// Stream coding costs at 1920 × 1080, each beside the bare TurboJPEG call it wraps:
// one changed tile end to end (diff, encode, payload) and a full frame.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <random>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/stream/stream.hpp"

namespace wendlo::engine {
namespace {

// Quality shared by the engine path and the bare encoder, so each pair of figures uses the same
// setting.
constexpr int kQuality = 85;

// Desktop-like content: gradients, flat boxes and a band of fine detail like text.
RGBAImage desktop(int w, int h) {
  // Boxes fill every fourth 160 × 90 block diagonal, for example (0,0) but not (160,0). Text bands
  // are rows where (y / 16) % 6 == 2, such as y = 32–47, and a quarter of their pixels are
  // darkened by 20.
  RGBAImage img;
  img.resize(w, h);
  std::mt19937 rng(3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      bool box = (x / 160 + y / 90) % 4 == 0;
      bool text = (y / 16) % 6 == 2 && (rng() & 3) == 0;
      uint8_t v = text ? 20 : 0;
      p[0] = box ? 240 : static_cast<uint8_t>(x * 255 / w - v);
      p[1] = box ? 240 : static_cast<uint8_t>(y * 255 / h - v);
      p[2] = box ? 245 : static_cast<uint8_t>(128 - v);
      p[3] = 255;
    }
  }
  return img;
}

const RGBAImage& screen() {
  // Built once and shared by every benchmark in the program.
  static const RGBAImage img = desktop(1920, 1080);
  return img;
}

// Encodes with a preallocated buffer and no pool: the floor for one JPEG.
class BareEncoder {
 public:
  BareEncoder()
      : t_(tjInitCompress()), cap_(tjBufSize(1920, 1080, TJSAMP_420)), buf_(tjAlloc(static_cast<int>(cap_))) {}
  ~BareEncoder() {
    tjFree(buf_);
    tjDestroy(t_);
  }
  unsigned long encode(RGBAView v) {
    // `size` goes in as the buffer capacity and comes back as the JPEG length. TJFLAG_NOREALLOC
    // stops TurboJPEG from replacing buf_.
    unsigned long size = cap_;
    tjCompress2(t_, v.data, v.width, v.stride, v.height, TJPF_RGBA, &buf_, &size, TJSAMP_420, kQuality,
                TJFLAG_NOREALLOC);
    return size;
  }

 private:
  tjhandle t_;
  unsigned long cap_;
  unsigned char* buf_;
};

void BM_OneChangedTileEndToEnd(benchmark::State& state) {
  notePointer(5000, 5000);
  const RGBAImage& previous = screen();
  RGBAImage current = previous;
  // Pixel (1000, 600) falls in column 7 and row 4 of 128-pixel tiles, since 1000 / 128 = 7 and 600
  // / 128 = 4.
  current.row(600)[4 * 1000] ^= 0xff;  // tile (896, 512, 1024, 640)
  // What the X server reports drawn, as the frame loop gets it from a capture.
  const ChangeHint drawn{false, {Rect{1000, 600, 1001, 601}}};
  size_t bytes = 0;
  for (auto _ : state) {
    Error e = forEachStreamPart(
        current.view(), &previous, kQuality, false, {},
        [&](std::vector<uint8_t> payload, const Rect&, bool) {
          // The sink only sums payload sizes, and returning an empty Error lets the encoding go on
          // to the next part.
          bytes += payload.size();
          return Error();
        },
        drawn);
    if (e) return state.SkipWithError(e.message().c_str());
  }
  // kAvgIterations turns the running sum into bytes per iteration.
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OneChangedTileEndToEnd)->Unit(benchmark::kMicrosecond);

void BM_BareTurboJPEGTile(benchmark::State& state) {
  BareEncoder enc;
  // The same tile the end-to-end benchmark changes, so the two figures compare directly.
  const RGBAView tile = screen().view().sub({896, 512, 1024, 640});
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode(tile));
}
BENCHMARK(BM_BareTurboJPEGTile)->Unit(benchmark::kMicrosecond);

void BM_FullFrame1080p(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // There is no previous picture to diff against.
    Error e = forEachStreamPart(screen().view(), nullptr, kQuality, true, {},
                                [&](std::vector<uint8_t> payload, const Rect&, bool) {
                                  bytes += payload.size();
                                  return Error();
                                });
    if (e) return state.SkipWithError(e.message().c_str());
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullFrame1080p)->Unit(benchmark::kMillisecond);

void BM_BareTurboJPEGFullFrame1080p(benchmark::State& state) {
  BareEncoder enc;
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode(screen().view()));
}
BENCHMARK(BM_BareTurboJPEGFullFrame1080p)->Unit(benchmark::kMillisecond);

void BM_DirtyTilesIdle1080p(benchmark::State& state) {
  // The copy equals the screen, so no tile differs and only the comparison itself is timed.
  const RGBAImage copy = screen();
  for (auto _ : state) benchmark::DoNotOptimize(dirtyTiles(screen().view(), copy.view()).size());
}
BENCHMARK(BM_DirtyTilesIdle1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendlo::engine

BENCHMARK_MAIN();
