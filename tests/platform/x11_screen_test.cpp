// The X11 screen against a private Xvfb: what is drawn with Xlib must come back
// as BGRX bytes, through MIT-SHM and through the XGetImage fallback.

// clang-format off
// Xlib's macros (None, Bool, Status) break GoogleTest's headers when Xlib comes first.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
// clang-format on
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/screen.hpp"
#include "support/xvfb.hpp"

namespace wendlo::platform {
namespace {

using testing::Xvfb;

// A filled rectangle in root-window pixels, with its colour as 0xRRGGBB.
struct Box {
  int x, y, w, h;
  unsigned long rgb;
};

// All boxes lie inside the 200x150 screen. The last ends exactly at the right and bottom edges
// (150+50, 100+50), which exercises the edge skip in expectDrawn.
constexpr Box kBoxes[] = {
    {0, 0, 40, 30, 0xff0000},      // red in the top-left corner
    {50, 10, 20, 20, 0x00ff00},    // green
    {100, 60, 33, 17, 0x0000ff},   // blue
    {150, 100, 50, 50, 0x123456},  // mixed channels, reaching the bottom-right corner
};

// A drawing connection of the test's own.
class Painter {
 public:
  // Opens a connection separate from the screen under test. d_ is null if the display cannot be
  // opened, which SetUp asserts against.
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    // XSync waits until the server has carried out the fill, so any later capture must already see
    // it.
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// Takes the four bytes at column x of row y and rebuilds 0xRRGGBB, dropping X. For example, bytes
// 0x56 0x34 0x12 give 0x123456.
uint32_t pixelAt(const Frame& f, int x, int y) {
  const uint8_t* p = f.row(y).data() + 4 * x;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];  // bytes are B, G, R, X
}

// Checks each box's top-left and bottom-right pixels. It then checks the pixel diagonally past the
// bottom-right, which must be black unless the box touches the frame's edge.
void expectDrawn(const Frame& f) {
  for (const Box& b : kBoxes) {
    SCOPED_TRACE(b.rgb);
    EXPECT_EQ(pixelAt(f, b.x, b.y), b.rgb);
    EXPECT_EQ(pixelAt(f, b.x + b.w - 1, b.y + b.h - 1), b.rgb);
    if (b.x + b.w < f.width && b.y + b.h < f.height) {
      EXPECT_EQ(pixelAt(f, b.x + b.w, b.y + b.h), 0u) << "outside the box";
    }
  }
}

void paintBoxes(Painter& p, int w, int h) {
  // Black goes down first, so pixels outside the boxes read 0.
  p.fill(0, 0, w, h, 0x000000);
  for (const Box& b : kBoxes) p.fill(b.x, b.y, b.w, b.h, b.rgb);
}

class X11ScreenTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> extra;
    // The parameter says whether MIT-SHM is offered. false starts Xvfb with the extension off,
    // forcing the XGetImage path.
    if (!GetParam()) extra = {"-extension", "MIT-SHM"};
    auto x = Xvfb::start(kW, kH, extra);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    painter_ = std::make_unique<Painter>(xvfb_->display());
    ASSERT_NE(painter_->display(), nullptr);
    auto s = makeScreen(xvfb_->display());
    ASSERT_TRUE(s.ok()) << s.error().message();
    screen_ = std::move(*s);
  }

  static constexpr int kW = 200;
  static constexpr int kH = 150;
  // Declared first, so the server is destroyed last, after the painter's and the screen's
  // connections.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<Screen> screen_;
};

TEST_P(X11ScreenTest, CapturesWhatWasDrawnAsBGRX) {
  paintBoxes(*painter_, kW, kH);
  Frame f;
  auto r = screen_->capture(f);
  ASSERT_EQ(r.status, CaptureStatus::Ok) << r.error.message();
  ASSERT_EQ(f.width, kW);
  ASSERT_EQ(f.height, kH);
  // Rows may be padded, so only a lower bound on stride holds, and pixels are read through row().
  ASSERT_GE(f.stride, 4 * kW);
  expectDrawn(f);
  EXPECT_EQ(screen_->displaySize(), (PixelSize{kW, kH}));
  EXPECT_TRUE(screen_->captureAllowed());
  EXPECT_TRUE(screen_->requestCaptureAccess());
}

TEST_P(X11ScreenTest, ReusesItsBufferAndSeesNewDrawing) {
  painter_->fill(0, 0, kW, kH, 0x000000);
  Frame f;
  ASSERT_EQ(screen_->capture(f).status, CaptureStatus::Ok);
  const uint8_t* first = f.data;
  EXPECT_EQ(pixelAt(f, 7, 7), 0u);
  painter_->fill(5, 5, 4, 4, 0xabcdef);
  ASSERT_EQ(screen_->capture(f).status, CaptureStatus::Ok);
  // The same data pointer means the buffer was reused. (7,7) lies inside the 4x4 fill at (5,5).
  EXPECT_EQ(f.data, first);
  EXPECT_EQ(pixelAt(f, 7, 7), 0xabcdefu);
}

// After the first image the server says what was drawn: only that is read again, and the
// result is the same as reading everything.
TEST_P(X11ScreenTest, ReportsWhatWasDrawnAndWaitsForDrawing) {
  painter_->fill(0, 0, kW, kH, 0x000000);
  Frame f;
  ASSERT_EQ(screen_->capture(f).status, CaptureStatus::Ok);
  EXPECT_TRUE(f.allChanged) << "the first image";
  ASSERT_EQ(screen_->capture(f).status, CaptureStatus::Ok);
  EXPECT_FALSE(f.allChanged);
  EXPECT_TRUE(f.changed.empty()) << "nothing drawn";
  // With nothing drawn, waiting returns false once the 20 ms run out.
  EXPECT_FALSE(screen_->waitForChange(std::chrono::milliseconds(20)));

  for (const Box& b : kBoxes) painter_->fill(b.x, b.y, b.w, b.h, b.rgb);
  EXPECT_TRUE(screen_->waitForChange(std::chrono::seconds(5)));
  ASSERT_EQ(screen_->capture(f).status, CaptureStatus::Ok);
  EXPECT_FALSE(f.allChanged);
  // Marks every pixel covered by a reported rectangle. Reports may cover more than was drawn, but
  // no box pixel may be left unmarked.
  std::vector<bool> reported(kW * kH, false);
  for (const PixelRect& r : f.changed) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) reported[y * kW + x] = true;
    }
  }
  for (const Box& b : kBoxes) {
    int missing = 0;
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x) missing += reported[y * kW + x] ? 0 : 1;
    }
    EXPECT_EQ(missing, 0) << "box " << b.rgb;
  }
  expectDrawn(f);

  // A new screen has no earlier image, so its first capture reads everything. Each row must then
  // match the partly updated frame.
  auto fresh = makeScreen(xvfb_->display());
  ASSERT_TRUE(fresh.ok());
  Frame whole;
  ASSERT_EQ((*fresh)->capture(whole).status, CaptureStatus::Ok);
  for (int y = 0; y < kH; ++y) {
    ASSERT_TRUE(std::equal(f.row(y).begin(), f.row(y).end(), whole.row(y).begin())) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, X11ScreenTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

// RandR through the library Xvfb's clients use, loaded by name so that the build needs no
// extra headers. Xvfb only shrinks below its start size once the CRTC is switched off.
class RandR {
 public:
  // If the library cannot be loaded, every pointer stays null and ok() is false.
  RandR() : lib_(dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL)) {
    if (lib_ == nullptr) return;
    getResources_ = reinterpret_cast<GetResources>(dlsym(lib_, "XRRGetScreenResources"));
    freeResources_ = reinterpret_cast<FreeResources>(dlsym(lib_, "XRRFreeScreenResources"));
    setCrtc_ = reinterpret_cast<SetCrtc>(dlsym(lib_, "XRRSetCrtcConfig"));
    setSize_ = reinterpret_cast<SetSize>(dlsym(lib_, "XRRSetScreenSize"));
  }
  ~RandR() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  bool ok() const { return getResources_ && freeResources_ && setCrtc_ && setSize_; }

  bool resize(Display* d, int w, int h) {
    Window root = DefaultRootWindow(d);
    Resources* res = getResources_(d, root);
    if (res == nullptr) return false;
    // Switches every CRTC off (no mode, no outputs) before resizing.
    for (int i = 0; i < res->ncrtc; ++i) setCrtc_(d, res, res->crtcs[i], CurrentTime, 0, 0, None, 1, nullptr, 0);
    freeResources_(res);
    // The last two arguments are the physical size in millimetres, a quarter of the pixels:
    // 160x120 gives 40x30.
    setSize_(d, root, w, h, w / 4, h / 4);
    XSync(d, False);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    // True only if the root window really has the new size after XSync.
    return a.width == w && a.height == h;
  }

 private:
  // Only read through pointers the library returns. The field order must match the library's
  // struct for ncrtc and crtcs to be read correctly.
  struct Resources {  // the leading fields of XRRScreenResources
    Time timestamp;
    Time configTimestamp;
    int ncrtc;
    XID* crtcs;
  };
  using GetResources = Resources* (*)(Display*, Window);
  using FreeResources = void (*)(Resources*);
  using SetCrtc = int (*)(Display*, Resources*, XID, Time, int, int, XID, unsigned short, XID*, int);
  using SetSize = void (*)(Display*, Window, int, int, int, int);

  void* lib_;
  GetResources getResources_ = nullptr;
  FreeResources freeResources_ = nullptr;
  SetCrtc setCrtc_ = nullptr;
  SetSize setSize_ = nullptr;
};

TEST(X11ScreenSizeTest, FollowsTheDisplayThroughSizeChanges) {
  RandR randr;
  // Skips rather than fails where RandR cannot be loaded.
  if (!randr.ok()) GTEST_SKIP() << "libXrandr is not installed";
  auto x = Xvfb::start(300, 200);
  ASSERT_TRUE(x.ok()) << x.error().message();
  Painter painter((*x)->display());
  auto screen = makeScreen((*x)->display());
  ASSERT_TRUE(screen.ok()) << screen.error().message();

  Frame f;
  ASSERT_EQ((*screen)->capture(f).status, CaptureStatus::Ok);
  ASSERT_EQ(f.width, 300);

  for (auto [w, h] : {std::pair{160, 120}, std::pair{300, 200}}) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(randr.resize(painter.display(), w, h));
    painter.fill(0, 0, w, h, 0x000000);
    // Draws a 10x10 square in the new bottom-right corner. (w-1,h-1) must show its colour, and
    // (w-11,h-11), just outside it, must be black.
    painter.fill(w - 10, h - 10, 10, 10, 0x00ff80);
    ASSERT_EQ((*screen)->capture(f).status, CaptureStatus::Ok);
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(pixelAt(f, w - 1, h - 1), 0x00ff80u);
    EXPECT_EQ(pixelAt(f, w - 11, h - 11), 0u);
    EXPECT_EQ((*screen)->displaySize(), (PixelSize{w, h}));
  }
}

// Drawing is told as it happens, every time, on the watch's own connection.
TEST(X11DrawingNoticeTest, TellsOfEachDrawingAsItHappens) {
  auto x = Xvfb::start(64, 48);
  ASSERT_TRUE(x.ok()) << x.error().message();
  auto screen = makeScreen((*x)->display());
  ASSERT_TRUE(screen.ok()) << screen.error().message();
  DrawingNotice* notice = (*screen)->drawingNotice();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ((*screen)->drawingNotice(), notice) << "one notice per screen";
  Painter painter((*x)->display());
  // What the server drew while it started may still be on its way to the watch.
  for (uint64_t before = notice->count() + 1; before != notice->count();) {
    before = notice->count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Two rounds show that the notice fires for each drawing, not just the first.
  for (unsigned long rgb : {0x102030ul, 0x405060ul}) {
    const uint64_t seen = notice->count();
    auto drawn = std::make_shared<Signal>();
    // Armed with the count already seen, the signal must stay unset until something new is drawn.
    notice->arm(seen, drawn);
    EXPECT_FALSE(drawn->waitFor(std::chrono::milliseconds(50))) << "nothing was drawn yet";
    painter.fill(1, 1, 8, 8, rgb);
    EXPECT_TRUE(drawn->waitFor(std::chrono::seconds(5))) << std::hex << rgb;
    EXPECT_GT(notice->count(), seen);
  }
}

TEST(X11ScreenLossTest, ServerGoneIsAPermanentFailureNotAnExit) {
  auto x = Xvfb::start(64, 48);
  ASSERT_TRUE(x.ok()) << x.error().message();
  std::string name = (*x)->display();
  auto screen = makeScreen(name);
  ASSERT_TRUE(screen.ok()) << screen.error().message();
  Frame f;
  ASSERT_EQ((*screen)->capture(f).status, CaptureStatus::Ok);
  DrawingNotice* notice = (*screen)->drawingNotice();
  ASSERT_NE(notice, nullptr);

  x->reset();  // kills the server by PID
  // Every capture after the loss reports the same permanent failure, and the test process keeps
  // running.
  for (int i = 0; i < 2; ++i) {
    auto r = (*screen)->capture(f);
    EXPECT_EQ(r.status, CaptureStatus::Permanent);
    EXPECT_EQ(r.error.message(), "X display connection was lost");
  }
  // The size falls to 0x0 once the connection is gone.
  EXPECT_EQ((*screen)->displaySize(), (PixelSize{0, 0}));
  // Drawing can no longer be told: waiters are not left asleep.
  auto drawn = std::make_shared<Signal>();
  // Arming after the loss must still wake the waiter within 5 s.
  notice->arm(notice->count(), drawn);
  EXPECT_TRUE(drawn->waitFor(std::chrono::seconds(5)));
}

TEST(X11ScreenOpenTest, NoServerIsAnError) {
  // No server is expected on :9999, so opening fails with a message naming the display.
  auto screen = makeScreen(":9999");
  ASSERT_FALSE(screen.ok());
  EXPECT_EQ(screen.error().message(), "cannot open X display :9999");
}

}  // namespace
}  // namespace wendlo::platform
