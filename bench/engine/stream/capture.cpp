// Capture costs on a private 1920 × 1080 Xvfb: an idle cycle (capture, convert, compare
// what the server reports drawn)
// beside a bare XShmGetImage of the same display, and the 2880 × 1800 → 1728 × 1080
// down-scaler beside libyuv's bilinear ARGBScale when that library is installed.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on
#include "engine/stream/capture.hpp"

#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <memory>
#include <random>

#include "engine/stream/stream.hpp"
#include "platform/screen.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

// One server for the whole run, with something other than a flat colour on it.
testing::Xvfb* server() {
  // The lambda runs once, on the first call, through the function-local static. If Xvfb fails to
  // start, the error is printed and a null pointer is kept, so every later call returns null and
  // each benchmark skips.
  static std::unique_ptr<testing::Xvfb> xvfb = [] {
    auto x = testing::Xvfb::start(1920, 1080);
    if (!x) {
      std::fprintf(stderr, "Xvfb: %s\n", x.error().message().c_str());
      return std::unique_ptr<testing::Xvfb>();
    }
    Display* d = XOpenDisplay((*x)->display().c_str());
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    // Forty rectangles of 120 × 80 are drawn, with colours stepping by index and positions spread
    // by 97 and 53 modulo 1800 and 1000. For example, i = 20 lands at (1940 % 1800, 1060 % 1000) =
    // (140, 60).
    for (int i = 0; i < 40; ++i) {
      XSetForeground(d, gc, 0x103050u * static_cast<unsigned>(i + 1));
      XFillRectangle(d, DefaultRootWindow(d), gc, (i * 97) % 1800, (i * 53) % 1000, 120, 80);
    }
    XFreeGC(d, gc);
    // Closing the drawing connection flushes its queued requests, so the rectangles are on the
    // server before any benchmark reads it.
    XCloseDisplay(d);
    return std::move(*x);
  }();
  return xvfb.get();
}

// Times one capture and tile diff per iteration of a screen that nothing changes.
void BM_IdleCycle1080p(benchmark::State& state) {
  if (server() == nullptr) return state.SkipWithError("no Xvfb");
  auto screen = platform::makeScreen(server()->display());
  if (!screen) return state.SkipWithError(screen.error().message().c_str());
  engine::ScreenCapture capturer(**screen);
  engine::RGBAImage previous;
  {
    auto lock = capturer.lock();
    auto first = capturer.captureScreenRGBA(lock, 1920, 1080);
    if (first.image == nullptr) return state.SkipWithError(first.error.message().c_str());
    engine::copyRGBA(previous, first.image->view());
  }
  size_t dirty = 0;
  for (auto _ : state) {
    auto lock = capturer.lock();
    auto c = capturer.captureScreenRGBA(lock, 1920, 1080);
    if (c.image == nullptr) return state.SkipWithError(c.error.message().c_str());
    // `previous` is never updated, so each iteration compares against the first capture.
    // `c.changed` passes on what the capture reports drawn, and the sum over all iterations
    // becomes the "dirty" counter.
    dirty += engine::dirtyTiles(previous.view(), c.image->view(), c.changed).size();
  }
  state.counters["dirty"] = static_cast<double>(dirty);
}
BENCHMARK(BM_IdleCycle1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareXShmGetImage1080p(benchmark::State& state) {
  if (server() == nullptr) return state.SkipWithError("no Xvfb");
  Display* d = XOpenDisplay(server()->display().c_str());
  int s = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &shm, 1920, 1080);
  // The segment holds exactly one image, bytes_per_line × height. With 4-byte pixels that is 7680
  // × 1080 = 8,294,400 bytes.
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  // XSync waits until the server has attached the segment. Only then is it marked for removal, so
  // it stays usable while attached and is freed once both sides detach.
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes);
    // Touching the first byte keeps the read observable to the optimiser.
    benchmark::DoNotOptimize(img->data[0]);
  }
  XShmDetach(d, &shm);
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
}
BENCHMARK(BM_BareXShmGetImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds a repeatable 2880 × 1800 source, because the generator has a fixed seed. Red rises with x
// / 11, green with y / 7, blue holds random low six bits, and alpha is opaque.
engine::RGBAImage retinaSource() {
  engine::RGBAImage src;
  src.resize(2880, 1800);
  std::mt19937 rng(1);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      uint8_t* p = src.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x / 11);
      p[1] = static_cast<uint8_t>(y / 7);
      p[2] = static_cast<uint8_t>(rng() & 0x3f);
      p[3] = 255;
    }
  }
  return src;
}

void BM_ScaleBilinear2880x1800To1728x1080(benchmark::State& state) {
  const engine::RGBAImage src = retinaSource();
  engine::RGBAImage dst;
  // `dst` is reused across iterations, and the returned image's pixel pointer is passed to
  // DoNotOptimize.
  for (auto _ : state) benchmark::DoNotOptimize(engine::scaleRGBABilinear(dst, src, 1728, 1080).pix.data());
}
BENCHMARK(BM_ScaleBilinear2880x1800To1728x1080)->Unit(benchmark::kMillisecond);

// libyuv's ARGBScale, loaded by name so that the build does not depend on it.
using ARGBScaleFn = int (*)(const uint8_t*, int, int, int, uint8_t*, int, int, int, int);
// The value of ARGBScale's filter argument that selects bilinear filtering.
constexpr int kFilterBilinear = 2;

void BM_LibyuvARGBScaleBilinear2880x1800To1728x1080(benchmark::State& state) {
  // If the library or its symbol is absent, the benchmark skips instead of failing.
  void* lib = dlopen("libyuv.so.0", RTLD_NOW | RTLD_LOCAL);
  auto scale = lib != nullptr ? reinterpret_cast<ARGBScaleFn>(dlsym(lib, "ARGBScale")) : nullptr;
  if (scale == nullptr) return state.SkipWithError("libyuv is not installed");
  const engine::RGBAImage src = retinaSource();
  engine::RGBAImage dst;
  // The destination is sized beforehand, because ARGBScale writes into memory supplied by the
  // caller.
  dst.resize(1728, 1080);
  for (auto _ : state) {
    // Both strides are passed as bytes per row, taken from the images themselves.
    scale(src.pix.data(), src.stride, src.width, src.height, dst.pix.data(), dst.stride, 1728, 1080, kFilterBilinear);
    benchmark::DoNotOptimize(dst.pix.data());
  }
  dlclose(lib);
}
BENCHMARK(BM_LibyuvARGBScaleBilinear2880x1800To1728x1080)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
