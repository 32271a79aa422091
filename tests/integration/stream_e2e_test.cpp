// Live streaming end to end on loopback, over a private X server the test draws on: the
// wendlo-cli host and connect processes, and an in-process host and controller pair that
// watches which parts of a change arrive in which order.

// clang-format off
// Xlib's macros (None, Bool, Status) break GoogleTest's headers when Xlib comes first.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// The engine's names (EngineCallbacks::Status) must not meet Xlib's macros.
#undef Status
#undef Bool
#undef None
// clang-format on
#include <unistd.h>

#include <boost/crc.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/host_devices.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_signals.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

namespace wt = wendlo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr int kTile = 128;

// Packed RGB, rows top to bottom.
struct RGBImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The test's own connection to the X server, drawing on the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  // Gradients, flat shapes and text: the kinds of content a desktop shows.
  void scene() {
    Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    for (int x = 0; x < kWidth; x += 4) {
      XSetForeground(d_, gc, (static_cast<unsigned long>(x / 4) << 16) | (0x60 << 8) | (255 - x / 4));
      XFillRectangle(d_, root, gc, x, 0, 4, kHeight / 2);
    }
    for (int y = kHeight / 2; y < kHeight; y += 4) {
      XSetForeground(d_, gc, 0x202020 + static_cast<unsigned long>((y - kHeight / 2) / 3));
      XFillRectangle(d_, root, gc, 0, y, kWidth, 4);
    }
    const struct {
      int x, y, w, h;
      unsigned long rgb;
    } boxes[] = {{40, 420, 300, 200, 0xf0f0f0}, {400, 450, 180, 120, 0x3070c0}, {640, 430, 320, 260, 0xc04020}};
    for (const auto& b : boxes) {
      XSetForeground(d_, gc, b.rgb);
      XFillRectangle(d_, root, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
    }
    XSetForeground(d_, gc, 0x000000);
    for (int line = 0; line < 10; ++line) {
      const std::string text = "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog";
      XDrawString(d_, root, gc, 50, 440 + 18 * line, text.c_str(), static_cast<int>(text.size()));
    }
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  RGBImage grab() {
    RGBImage out{kWidth, kHeight, std::vector<uint8_t>(size_t{3} * kWidth * kHeight)};
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        uint8_t* o = &out.rgb[3 * (static_cast<size_t>(y) * kWidth + x)];
        o[0] = static_cast<uint8_t>(p >> 16);
        o[1] = static_cast<uint8_t>(p >> 8);
        o[2] = static_cast<uint8_t>(p);
      }
    }
    XDestroyImage(img);
    return out;
  }

 private:
  Display* d_;
};

RGBImage fromBGRA(const engine::RemoteFrame& f) {
  RGBImage out{static_cast<int>(f.Width), static_cast<int>(f.Height), {}};
  out.rgb.reserve(3 * f.BGRA.size() / 4);
  for (size_t i = 0; i + 3 < f.BGRA.size(); i += 4) {
    out.rgb.insert(out.rgb.end(), {f.BGRA[i + 2], f.BGRA[i + 1], f.BGRA[i]});
  }
  return out;
}

double psnr(const RGBImage& a, const RGBImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.rgb.size());
  return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Reads the 8-bit RGB PNG that wendlo-cli writes (stored deflate blocks), checking every CRC.
RGBImage readPNG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() < 8 || !std::equal(std::begin(signature), std::end(signature), b.begin())) {
    ADD_FAILURE() << "not a PNG";
    return {};
  }
  RGBImage out;
  std::vector<uint8_t> zlib;
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint32_t len = be32(b, at);
    const std::string type(b.begin() + static_cast<ptrdiff_t>(at + 4), b.begin() + static_cast<ptrdiff_t>(at + 8));
    if (at + 12 + len > b.size()) break;
    boost::crc_32_type crc;
    crc.process_bytes(b.data() + at + 4, 4 + len);
    EXPECT_EQ(crc.checksum(), be32(b, at + 8 + len)) << type;
    if (type == "IHDR") {
      out.width = static_cast<int>(be32(b, at + 8));
      out.height = static_cast<int>(be32(b, at + 12));
      EXPECT_EQ(b[at + 16], 8);
      EXPECT_EQ(b[at + 17], 2);
    } else if (type == "IDAT") {
      zlib.insert(zlib.end(), b.begin() + static_cast<ptrdiff_t>(at + 8),
                  b.begin() + static_cast<ptrdiff_t>(at + 8 + len));
    }
    at += 12 + len;
  }
  std::vector<uint8_t> raw;
  for (size_t at = 2; at + 5 <= zlib.size();) {
    const bool last = (zlib[at] & 1) != 0;
    EXPECT_EQ(zlib[at] & 6, 0) << "stored blocks only";
    const size_t n = zlib[at + 1] | (size_t{zlib[at + 2]} << 8);
    raw.insert(raw.end(), zlib.begin() + static_cast<ptrdiff_t>(at + 5),
               zlib.begin() + static_cast<ptrdiff_t>(std::min(zlib.size(), at + 5 + n)));
    at += 5 + n;
    if (last) break;
  }
  const size_t row = 1 + 3 * static_cast<size_t>(out.width);
  if (raw.size() != row * out.height) {
    ADD_FAILURE() << "image data has " << raw.size() << " bytes";
    return {};
  }
  for (int y = 0; y < out.height; ++y) {
    EXPECT_EQ(raw[y * row], 0) << "filter type";
    out.rgb.insert(out.rgb.end(), raw.begin() + static_cast<ptrdiff_t>(y * row + 1),
                   raw.begin() + static_cast<ptrdiff_t>((y + 1) * row));
  }
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(StreamCli, HostStreamsItsDisplayAndConnectWritesWhatItSaw) {
  const std::string cli = WENDLO_BINARY_DIR "/wendlo-cli";
  if (::access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << cli << " is not built";
  auto xvfb = wt::Xvfb::start(kWidth, kHeight);
  if (!xvfb) GTEST_SKIP() << xvfb.error().message();
  Painter painter((*xvfb)->display());
  ASSERT_TRUE(painter.ok());
  painter.scene();
  const RGBImage screen = painter.grab();

  wt::TempFolder root;
  auto port = wt::freePort();
  ASSERT_TRUE(port) << port.error().message();
  // The host finds its display through DISPLAY, like a program started in a desktop session.
  auto env = [&](const std::string& display) {
    return wt::ChildOptions{.environment = {{"ZVK_KEY_STORE", "file"},
                                            {"XDG_CONFIG_HOME", root.path() + "/xdg-config"},
                                            {"XDG_CACHE_HOME", root.path() + "/xdg-cache"},
                                            {"HOME", root.path() + "/home"},
                                            {"DISPLAY", display},
                                            {"ZVK_RELAY_URL", ""}}};
  };
  auto host = wt::ChildProcess::start(
      {cli, "--config-dir", root.path() + "/host", "host", "--port", std::to_string(*port)}, env((*xvfb)->display()));
  ASSERT_TRUE(host) << host.error().message();
  auto codeLine = (*host)->waitForLine([](const std::string& l) { return startsWith(l, "code: "); }, 0, wt::kEventWait);
  ASSERT_TRUE(codeLine) << (*host)->output();

  const std::string png = root.path() + "/picture.png";
  auto controller = wt::ChildProcess::start(
      {cli, "--config-dir", root.path() + "/controller", "connect", "127.0.0.1:" + std::to_string(*port), "--code",
       codeLine->first.substr(6), "--png", png, "--stats"},
      env(""));
  ASSERT_TRUE(controller) << controller.error().message();
  const std::regex statsLine(R"(stats: frames (\d+) tiles (\d+) bytes (\d+) fps (\d+\.\d))");
  auto seen =
      (*controller)
          ->waitForLine(
              [&](const std::string& l) {
                std::smatch m;
                return std::regex_match(l, m, statsLine) && std::stoll(m[1].str()) >= 1 && std::stoll(m[3].str()) > 0;
              },
              0, wt::kEventWait);
  ASSERT_TRUE(seen) << (*controller)->output() << "\n--- host:\n" << (*host)->output();
  EXPECT_EQ((*controller)->terminate(wt::kEventWait), 0) << (*controller)->output();

  const RGBImage picture = readPNG(png);
  ASSERT_EQ(picture.width, kWidth);
  ASSERT_EQ(picture.height, kHeight);
  const double db = psnr(screen, picture);
  std::printf("controller picture against the host screen: %.1f dB\n", db);
  EXPECT_GE(db, 35.0);
  EXPECT_EQ((*host)->terminate(wt::kEventWait), 0) << (*host)->output();
  for (const auto& l : (*host)->lines()) EXPECT_FALSE(startsWith(l, "host: Screen capture failed")) << l;
}

// The 128-pixel grid tiles in which two pictures differ at all.
std::set<std::pair<int, int>> changedTiles(const engine::RemoteFrame& a, const engine::RemoteFrame& b) {
  std::set<std::pair<int, int>> out;
  if (a.Width != b.Width || a.Height != b.Height) return {{-1, -1}};
  for (int64_t y = 0; y < a.Height; ++y) {
    for (int64_t x = 0; x < a.Width; ++x) {
      const size_t i = 4 * static_cast<size_t>(y * a.Width + x);
      if (std::memcmp(&a.BGRA[i], &b.BGRA[i], 3) != 0)
        out.insert({static_cast<int>(x / kTile), static_cast<int>(y / kTile)});
    }
  }
  return out;
}

// Pictures handed to the controller's Frame callback, in order.
class FrameLog {
 public:
  void add(std::shared_ptr<const engine::RemoteFrame> f) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Waits until there are more than n pictures; all of them.
  std::vector<std::shared_ptr<const engine::RemoteFrame>> waitMoreThan(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return frames_.size() > n; });
    return frames_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;  // guards frames_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const engine::RemoteFrame>> frames_;
};

TEST(StreamEndToEndConcurrency, AChangeSendsOnlyItsTilesNearestThePointerFirst) {
  auto xvfb = wt::Xvfb::start(kWidth, kHeight);
  if (!xvfb) GTEST_SKIP() << xvfb.error().message();
  Painter painter((*xvfb)->display());
  ASSERT_TRUE(painter.ok());
  painter.scene();
  const RGBImage screen = painter.grab();

  wt::TempFolder root;
  wt::MemoryKeyStore hostKeys;
  wt::MemoryKeyStore controllerKeys;
  app::HostDevices devices((*xvfb)->display());
  auto host = wt::EngineUnderTest::open(root.path() + "/host", hostKeys, "Host", devices.media());
  ASSERT_TRUE(host) << host.error().message();
  auto port = wt::freePort();
  ASSERT_TRUE(port);
  ASSERT_FALSE((*host)->engine().StartListener(*port));

  engine::ConfigStoreOptions options;
  options.configDir = root.path() + "/controller";
  options.keyStore = &controllerKeys;
  options.hostName = [] { return std::string("controller"); };
  auto store = engine::NewConfigStore(options);
  ASSERT_TRUE(store) << store.error().message();
  FrameLog frames;
  wt::EventLog log;
  engine::EngineCallbacks callbacks;
  callbacks.Frame = [&](std::shared_ptr<const engine::RemoteFrame> f) { frames.add(std::move(f)); };
  callbacks.Status = [&](const std::string& kind, const std::string& message) { log.add(kind + ": " + message); };
  auto controller = engine::RemoteEngine::NewRemoteEngine(*store, callbacks);
  ASSERT_TRUE(controller) << controller.error().message();
  ASSERT_FALSE((*controller)->Connect("127.0.0.1:" + std::to_string(*port), (*host)->currentCode()));

  // The first picture is the whole screen at the starting quality.
  auto got = frames.waitMoreThan(0, wt::kEventWait);
  ASSERT_FALSE(got.empty()) << log.dump() << (*host)->log().dump();
  const double db = psnr(screen, fromBGRA(*got[0]));
  std::printf("first picture against the host screen: %.1f dB\n", db);
  EXPECT_GE(db, 35.0);

  // The remote pointer rests near (330, 330): the streaming focus.
  const int64_t px = 330 * engine::kInputSpace / kWidth;
  const int64_t py = 330 * engine::kInputSpace / kHeight;
  ASSERT_FALSE((*controller)->SendInput({"move", px, py}));
  const auto noted = Clock::now() + wt::kEventWait;
  while (engine::pointerNote() != std::pair{px, py} && Clock::now() < noted) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(engine::pointerNote(), (std::pair{px, py}));

  // Right after a periodic full refresh, the next one is two seconds away.
  const size_t before = frames.size();
  got = frames.waitMoreThan(before, 10s);
  ASSERT_GT(got.size(), before) << "no periodic refresh";

  // A small square where four tiles meet.
  const size_t base = got.size() - 1;
  painter.fill(236, 236, 40, 40, 0x00ff00);
  const std::set<std::pair<int, int>> around = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
  std::set<std::pair<int, int>> arrived;
  auto deadline = Clock::now() + wt::kEventWait;
  size_t seen = base;
  std::vector<std::set<std::pair<int, int>>> steps;
  while (arrived != around && Clock::now() < deadline) {
    got = frames.waitMoreThan(seen, 1s);
    for (; seen + 1 < got.size(); ++seen) {
      auto step = changedTiles(*got[seen], *got[seen + 1]);
      steps.push_back(step);
      arrived.insert(step.begin(), step.end());
    }
  }
  ASSERT_EQ(arrived, around) << "steps: " << steps.size();
  // Batches of 1, 2 and 1 tiles, by distance from the pointer.
  const std::vector<std::set<std::pair<int, int>>> want = {{{2, 2}}, {{2, 1}, {1, 2}}, {{1, 1}}};
  EXPECT_EQ(steps, want);
  const RGBImage after = painter.grab();
  EXPECT_GE(psnr(after, fromBGRA(*got.back())), 35.0);

  (*controller)->Close();
  (*host)->close();
  for (const auto& l : (*host)->log().lines()) EXPECT_FALSE(startsWith(l, "host: Screen capture failed")) << l;
}

}  // namespace
}  // namespace wendlo
