// The peer's self-check: the RFB parser on built messages, then real traffic from the peer
// server while a window of ours changes on the display.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include "compare/peer_server.hpp"
#include "compare/rfb_client.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kFirstUpdateLimit = std::chrono::seconds(15);
constexpr milliseconds kQuiet{600};
constexpr auto kQuietLimit = std::chrono::seconds(20);
constexpr auto kInputLimit = std::chrono::seconds(3);
constexpr auto kPhase = std::chrono::seconds(4);
constexpr milliseconds kMixedFrame{33};
constexpr milliseconds kFullFrame{16};
constexpr uint32_t kKeysymA = 0x61;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- The parser on built messages ----

struct Built {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<TightMethod> tight;  // expected methods of the update's picture rectangles
};

class Writer {
 public:
  Writer& u8(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Writer& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Writer& fill(size_t n, uint8_t v = 0x5a) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  Writer& rect(int x, int y, int w, int h, int32_t encoding) {
    return u16(x).u16(y).u16(w).u16(h).u32(static_cast<uint32_t>(encoding));
  }
  // Tight's compact length, in one to three bytes.
  Writer& compact(uint32_t n) {
    if (n < 0x80) return u8(n);
    if (n < 0x4000) return u8((n & 0x7f) | 0x80).u8(n >> 7);
    return u8((n & 0x7f) | 0x80).u8(((n >> 7) & 0x7f) | 0x80).u8(n >> 14);
  }
  std::vector<uint8_t> bytes;
};

std::vector<Built> builtMessages() {
  std::vector<Built> out;
  out.push_back({"bell", Writer().u8(2).bytes, {}});
  out.push_back({"colour map", Writer().u8(1).u8(0).u16(0).u16(2).fill(12).bytes, {}});
  out.push_back({"cut text", Writer().u8(3).fill(3, 0).u32(5).fill(5, 'x').bytes, {}});
  out.push_back({"empty update", Writer().u8(0).u8(0).u16(0).bytes, {}});

  using T = TightMethod;
  Writer w;
  w.u8(0).u8(0).u16(0xffff);  // as many as LastRect says
  w.rect(0, 0, 2, 2, kRfbEncodingRaw).fill(2 * 2 * 4);
  w.rect(10, 10, 30, 30, kRfbEncodingCopyRect).u16(0).u16(0);
  w.rect(0, 0, 64, 64, kRfbEncodingTight).u8(0x80).fill(3);                                // fill
  w.rect(0, 0, 64, 64, kRfbEncodingTight).u8(0x91).compact(100).fill(100);                 // JPEG, 1-byte length
  w.rect(0, 0, 64, 64, kRfbEncodingTight).u8(0x90).compact(300).fill(300);                 // JPEG, 2-byte length
  w.rect(0, 0, 3, 1, kRfbEncodingTight).u8(0x00).fill(9);                                  // copy, 9 raw bytes
  w.rect(0, 0, 4, 1, kRfbEncodingTight).u8(0x10).compact(7).fill(7);                       // copy, 12 bytes: zlib
  w.rect(0, 0, 2, 1, kRfbEncodingTight).u8(0x40).u8(0).fill(6);                            // explicit copy, raw
  w.rect(0, 0, 16, 5, kRfbEncodingTight).u8(0x60).u8(1).u8(1).fill(6).fill(10);            // 2 colours, 10 raw bytes
  w.rect(0, 0, 16, 6, kRfbEncodingTight).u8(0x60).u8(1).u8(1).fill(6).compact(9).fill(9);  // 12 bytes: zlib
  w.rect(0, 0, 11, 1, kRfbEncodingTight).u8(0x70).u8(1).u8(4).fill(15).fill(11);           // 5 colours, 11 raw bytes
  w.rect(0, 0, 10, 10, kRfbEncodingTight).u8(0x40).u8(1).u8(4).fill(15).compact(50).fill(50);
  w.rect(0, 0, 64, 64, kRfbEncodingTight).u8(0x4f).u8(2).compact(20000).fill(20000);  // gradient, 3-byte length
  w.rect(0, 0, 1920, 1080, kRfbEncodingDesktopSize);
  w.rect(0, 0, 0, 0, kRfbEncodingLastRect);
  out.push_back({"mixed update",
                 w.bytes,
                 {T::None, T::None, T::Fill, T::Jpeg, T::Jpeg, T::Copy, T::Copy, T::Copy, T::Palette, T::Palette,
                  T::Palette, T::Palette, T::Gradient}});

  Writer counted;  // ends by its count, no LastRect
  counted.u8(0).u8(0).u16(2);
  counted.rect(0, 0, 1, 1, kRfbEncodingTight).u8(0x80).fill(3);
  counted.rect(0, 0, 1, 1, kRfbEncodingRaw).fill(4);
  out.push_back({"counted update", counted.bytes, {T::Fill, T::None}});
  return out;
}

Error checkParser() {
  const RfbPixelFormat format;
  if (tightPixelBytes(format) != 3) return Error("parser: a 32 bpp depth 24 Tight pixel is not 3 bytes");
  RfbPixelFormat deep = format;
  deep.depth = 32;
  if (tightPixelBytes(deep) != 4) return Error("parser: a depth 32 Tight pixel is not 4 bytes");

  int prefixes = 0;
  for (const Built& m : builtMessages()) {
    std::vector<uint8_t> twice = m.bytes;
    twice.insert(twice.end(), m.bytes.begin(), m.bytes.end());
    auto whole = parseServerMessage(twice, format);
    if (!whole || !whole->message) return Error("parser: " + m.name + " not found whole");
    if (whole->message->size != m.bytes.size()) {
      return Error("parser: " + m.name + " measured " + std::to_string(whole->message->size) + " bytes, built " +
                   std::to_string(m.bytes.size()));
    }
    std::vector<TightMethod> methods;
    for (const RfbRect& r : whole->message->rects) methods.push_back(r.tight);
    if (methods != m.tight) return Error("parser: " + m.name + " has other rectangles than built");
    // Every cut short asks for more, never past the message, and never goes backwards.
    size_t lastNeed = 0;
    for (size_t n = 0; n < m.bytes.size(); ++n) {
      auto part = parseServerMessage(std::span<const uint8_t>(m.bytes.data(), n), format);
      if (!part || part->message || part->needBytes <= n || part->needBytes > m.bytes.size() ||
          part->needBytes < lastNeed) {
        return Error("parser: " + m.name + " cut at " + std::to_string(n) + " bytes is not asked to wait");
      }
      lastNeed = part->needBytes;
      ++prefixes;
    }
  }

  const std::vector<std::pair<std::string, std::vector<uint8_t>>> refused = {
      {"message type 150", Writer().u8(150).fill(20).bytes},
      {"Hextile", Writer().u8(0).u8(0).u16(1).rect(0, 0, 16, 16, 5).fill(20).bytes},
      {"Tight PNG", Writer().u8(0).u8(0).u16(1).rect(0, 0, 16, 16, kRfbEncodingTight).u8(0xa0).fill(20).bytes},
      {"Tight filter 3", Writer().u8(0).u8(0).u16(1).rect(0, 0, 16, 16, kRfbEncodingTight).u8(0x40).u8(3).bytes},
      {"extended clipboard", Writer().u8(3).fill(3, 0).u32(0xfffffff0).bytes},
  };
  for (const auto& [name, bytes] : refused) {
    if (parseServerMessage(bytes, format)) return Error("parser: " + name + " was not refused");
  }
  std::printf("parser: %zu built messages measured exactly, %d cut-short prefixes wait, %zu unknowns refused\n",
              builtMessages().size(), prefixes, refused.size());
  return {};
}

// ---- What arrives ----

// Updates as the client's reader reports them.
class Tally {
 public:
  void add(const RfbUpdate& u) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++updates_;
      last_ = u.arrived;
      if (!first_) first_ = u;
      for (const RfbRect& r : u.rects) ++kinds_[kindOf(r)];
    }
    changed_.notify_all();
  }
  // The first update, once it came within the limit.
  std::optional<RfbUpdate> waitFirst(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, limit, [this] { return first_.has_value(); });
    return first_;
  }
  // The arrival of the first update after `after`, if one came within the limit.
  std::optional<Clock::time_point> waitAfter(Clock::time_point after, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return updates_ > 0 && last_ > after; })) return std::nullopt;
    return last_;
  }
  std::map<std::string, int64_t> takeKinds() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(kinds_, {});
  }

 private:
  static std::string kindOf(const RfbRect& r) {
    const int64_t pixels = static_cast<int64_t>(r.w) * r.h;
    switch (r.tight) {
      case TightMethod::Fill:
        return "fill";
      case TightMethod::Jpeg:
        return "jpeg";
      case TightMethod::Copy:
        return pixels * 3 < 12 ? "copy (raw)" : "copy";
      case TightMethod::Palette:
        // Whatever the palette, fewer than 12 pixels make fewer than 12 bytes of indices.
        return pixels < 12 ? "palette (raw)" : "palette";
      case TightMethod::Gradient:
        return "gradient";
      case TightMethod::None:
        break;
    }
    return r.encoding == kRfbEncodingCopyRect ? "copyrect" : "encoding " + std::to_string(r.encoding);
  }

  std::mutex mu_;  // guards updates_, last_, first_ and kinds_
  std::condition_variable changed_;
  int64_t updates_ = 0;
  Clock::time_point last_{};
  std::optional<RfbUpdate> first_;
  std::map<std::string, int64_t> kinds_;
};

// Waits until no update has come for kQuiet; false if updates never stop.
bool waitQuiet(const RfbClient& client) {
  const auto deadline = Clock::now() + kQuietLimit;
  int64_t seen = client.updates();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    const int64_t now = client.updates();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    } else if (Clock::now() - since >= kQuiet && client.messageBytes() == client.bytesReceived()) {
      return true;
    }
  }
  return false;
}

// ---- What changes on the display ----

class Xorshift {
 public:
  explicit Xorshift(uint32_t seed) : s_(seed != 0 ? seed : 1) {}
  uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }

 private:
  uint32_t s_;
};

// A full-screen override-redirect window of ours: it takes the key focus and is drawn on
// by a drawer task with its own X connection.
class Stage {
 public:
  static Result<std::unique_ptr<Stage>> open(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return Error("cannot open X display " + display);
    std::unique_ptr<Stage> stage(new Stage(d, display));
    const int screen = DefaultScreen(d);
    stage->width_ = DisplayWidth(d, screen);
    stage->height_ = DisplayHeight(d, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = 1;
    attributes.background_pixel = WhitePixel(d, screen);
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    stage->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(stage->width_),
                                   static_cast<unsigned>(stage->height_), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(d, stage->window_);
    XEvent event;
    XWindowEvent(d, stage->window_, StructureNotifyMask, &event);  // until mapped: focus needs a viewable window
    while (event.type != MapNotify) XWindowEvent(d, stage->window_, StructureNotifyMask, &event);
    XSetInputFocus(d, stage->window_, RevertToParent, CurrentTime);
    XSync(d, 0);
    return stage;
  }
  ~Stage() {
    stopDrawing();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Whether a key press reached our window within the limit.
  bool waitKeyPress(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      XEvent event;
      while (XCheckWindowEvent(display_, window_, KeyPressMask, &event) != 0) {
        if (event.type == KeyPress) return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  // Whether the pointer got to (x, y) within the limit.
  bool waitPointerAt(int x, int y, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      Window root = 0;
      Window child = 0;
      int rx = -1;
      int ry = -1;
      int wx = 0;
      int wy = 0;
      unsigned mask = 0;
      XQueryPointer(display_, window_, &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (rx == x && ry == y) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  enum class Scene { Mixed, Full };
  // Starts the drawer task; it draws a frame of the scene each period until stopDrawing.
  Error startDrawing(Scene scene) {
    stopDrawing();
    Display* d = XOpenDisplay(displayName_.c_str());
    if (d == nullptr) return Error("cannot open X display " + displayName_);
    drawing_ = true;
    drawer_ = std::thread([this, d, scene] { drawLoop(d, scene); });
    return {};
  }
  // Stops the drawer; returns the frames it drew.
  int stopDrawing() {
    drawing_ = false;
    if (drawer_.joinable()) drawer_.join();
    return frames_.exchange(0);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Stage(Display* d, std::string name) : display_(d), displayName_(std::move(name)) {}

  void drawLoop(Display* d, Scene scene) {
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    GC gc = XCreateGC(d, window_, 0, nullptr);
    const int imageW = scene == Scene::Full ? width_ : 640;
    const int imageH = scene == Scene::Full ? height_ : 360;
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(imageW) * imageH * 4));
    XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, data, static_cast<unsigned>(imageW),
                                 static_cast<unsigned>(imageH), 32, 0);
    Xorshift rng(12345);  // fixed: the same pictures every run
    const auto period = scene == Scene::Full ? kFullFrame : kMixedFrame;
    auto next = Clock::now();
    for (int frame = 0; drawing_; ++frame) {
      auto* pixels = reinterpret_cast<uint32_t*>(image->data);
      if (scene == Scene::Full) {
        // A moving colour ramp with mild grain: the whole screen changes, photo-like.
        for (int y = 0; y < imageH; ++y) {
          for (int x = 0; x < imageW; ++x) {
            const uint32_t r = static_cast<uint32_t>(x + frame * 7) & 0xff;
            const uint32_t g = static_cast<uint32_t>(y + frame * 3) & 0xff;
            const uint32_t b = (static_cast<uint32_t>(x + y) / 4 + rng.next() % 24) & 0xff;
            pixels[static_cast<size_t>(y) * imageW + x] = r << 16 | g << 8 | b;
          }
        }
        XPutImage(d, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(imageW), static_cast<unsigned>(imageH));
      } else {
        drawMixed(d, gc, image, rng, frame);
      }
      XSync(d, 0);
      ++frames_;
      next += period;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + period) next = Clock::now();  // fell behind: do not race to catch up
    }
    XDestroyImage(image);  // frees data too
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }

  // Regions meant for each of Tight's ways: noise (JPEG, or zlib copy without JPEG), a
  // solid block (fill), black-on-white blocks (two-colour palette), eight-colour tiles
  // (palette), and isolated three-pixel strips (data under 12 bytes, sent raw).
  void drawMixed(Display* d, GC gc, XImage* noise, Xorshift& rng, int frame) const {
    auto* pixels = reinterpret_cast<uint32_t*>(noise->data);
    const size_t count = static_cast<size_t>(noise->width) * static_cast<size_t>(noise->height);
    for (size_t i = 0; i < count; ++i) pixels[i] = rng.next() & 0xffffff;
    const Drawable target = window_;
    XPutImage(d, target, gc, noise, 0, 0, 40, 40, static_cast<unsigned>(noise->width),
              static_cast<unsigned>(noise->height));

    XSetForeground(d, gc, static_cast<unsigned long>((frame * 0x203040) & 0xffffff));
    XFillRectangle(d, target, gc, 740, 460, 400, 300);

    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, target, gc, 740, 40, 600, 200);
    XSetForeground(d, gc, 0x000000);
    for (int i = 0; i < 120; ++i) {
      XFillRectangle(d, target, gc, 740 + static_cast<int>(rng.next() % 98) * 6,
                     40 + static_cast<int>(rng.next() % 19) * 10, 5, 9);
    }

    static constexpr std::array<unsigned long, 8> kColours = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                                              0x00ffff, 0xff00ff, 0x808080, 0x202020};
    for (int y = 0; y < 300; y += 20) {
      for (int x = 0; x < 400; x += 20) {
        XSetForeground(d, gc, kColours[rng.next() % kColours.size()]);
        XFillRectangle(d, target, gc, 40 + x, 460 + y, 20, 20);
      }
    }

    for (int i = 0; i < 8; ++i) {
      const int x = 1400 + (i % 4) * 120;
      const int y = 860 + (i / 4) * 120;
      for (int p = 0; p < 3; ++p) {
        XSetForeground(d, gc, rng.next() & 0xffffff);
        XDrawPoint(d, target, gc, x + p, y);
      }
    }
  }

  Display* display_;
  std::string displayName_;
  Window window_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::atomic<bool> drawing_{false};
  std::atomic<int> frames_{0};
  std::thread drawer_;
};

// The kernel's count of bytes the peer's socket has had acknowledged, from `ss`.
Result<int64_t> serverBytesAcked(int port) {
  auto ss = testing::ChildProcess::start(
      {"ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"});
  if (!ss) return ss.error();
  const std::string& text = (*ss)->readToEnd(std::chrono::seconds(5));
  const std::string field = "bytes_acked:";
  const size_t at = text.find(field);
  if (at == std::string::npos) return Error("ss shows no bytes_acked for port " + std::to_string(port));
  return static_cast<int64_t>(std::strtoll(text.c_str() + at + field.size(), nullptr, 10));
}

struct Figures {
  int64_t updates = 0;
  int64_t bytes = 0;
};

Figures figuresOf(const RfbClient& c) { return Figures{c.updates(), c.bytesReceived()}; }

std::string kindsText(const std::map<std::string, int64_t>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  return out.empty() ? "none" : out;
}

// One connection to the peer with the given options, through every step of the check.
Error checkConnection(const std::string& label, int port, RfbOptions options, Stage& stage, bool input) {
  Tally tally;
  const auto started = Clock::now();
  auto client = RfbClient::connect("127.0.0.1", port, options, [&tally](const RfbUpdate& u) { tally.add(u); });
  if (!client) return client.error();
  RfbClient& c = **client;
  auto first = tally.waitFirst(kFirstUpdateLimit);
  if (!first) return Error(label + ": no first update: " + c.failure().message());
  int64_t area = 0;
  for (const RfbRect& r : first->rects) area += static_cast<int64_t>(r.w) * r.h;
  std::printf(
      "%s: %dx%d \"%s\"; first update %.0f ms after connecting: %zu rects covering %lld of %lld pixels, "
      "%lld bytes\n",
      label.c_str(), c.width(), c.height(), c.desktopName().c_str(), msSince(started, first->arrived),
      first->rects.size(), static_cast<long long>(area),
      static_cast<long long>(c.width()) * static_cast<long long>(c.height()), static_cast<long long>(first->bytes));
  if (area < static_cast<int64_t>(c.width()) * c.height()) return Error(label + ": the first update is not full");
  if (!waitQuiet(c)) return Error(label + ": updates never stop on a still screen");

  if (input) {
    const int px = c.width() / 3;
    const int py = c.height() / 3;
    const auto sent = Clock::now();
    if (auto e = c.sendPointer(px, py, 0)) return e;
    if (!stage.waitPointerAt(px, py, kInputLimit)) return Error(label + ": the pointer move did not reach the display");
    const double moved = msSince(sent, Clock::now());
    auto shown = tally.waitAfter(sent, kInputLimit);
    if (shown) {
      std::printf("  pointer move: on the display after %.1f ms; next update %.1f ms after sending\n", moved,
                  msSince(sent, *shown));
    } else {
      std::printf("  pointer move: on the display after %.1f ms; no update followed\n", moved);
    }
    const auto keySent = Clock::now();
    if (auto e = c.sendKey(kKeysymA, true)) return e;
    if (auto e = c.sendKey(kKeysymA, false)) return e;
    if (!stage.waitKeyPress(kInputLimit)) return Error(label + ": the key press did not reach the display");
    std::printf("  key press: reached our window after %.1f ms\n", msSince(keySent, Clock::now()));
    if (!waitQuiet(c)) return Error(label + ": updates never stop on a still screen");
  }
  tally.takeKinds();

  for (auto scene : {Stage::Scene::Mixed, Stage::Scene::Full}) {
    const char* name = scene == Stage::Scene::Mixed ? "mixed regions" : "full screen every frame";
    const Figures before = figuresOf(c);
    const auto from = Clock::now();
    if (auto e = stage.startDrawing(scene)) return e;
    std::this_thread::sleep_for(kPhase);
    const int frames = stage.stopDrawing();
    const Figures after = figuresOf(c);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    std::printf("  %s: %d frames drawn (%.1f/s); %lld updates (%.1f/s), %.2f MB/s; rects: %s\n", name, frames,
                frames / seconds, static_cast<long long>(after.updates - before.updates),
                (after.updates - before.updates) / seconds, (after.bytes - before.bytes) / seconds / 1e6,
                kindsText(tally.takeKinds()).c_str());
    if (auto e = c.failure()) return Error::wrap(label + ": ", e);
    if (!waitQuiet(c)) return Error(label + ": updates never stop after drawing");
  }

  auto acked = serverBytesAcked(port);
  std::printf("  bytes: %lld received, %lld in whole messages, %s acknowledged on the server's socket\n",
              static_cast<long long>(c.bytesReceived()), static_cast<long long>(c.messageBytes()),
              acked ? std::to_string(*acked).c_str() : acked.error().message().c_str());
  if (auto e = c.failure()) return Error::wrap(label + ": ", e);
  if (c.messageBytes() != c.bytesReceived()) return Error(label + ": bytes fall outside whole messages");
  if (acked && *acked != c.bytesReceived()) return Error(label + ": the kernel counts other bytes than the client");
  return {};
}

}  // namespace

Error checkRfbPeer(const std::string& display) {
  if (auto e = checkParser()) return e;
  auto stage = Stage::open(display);
  if (!stage) return stage.error();
  auto port = testing::freePort();
  if (!port) return port.error();
  auto server = startPeerServer(display, *port, {}, "127.0.0.1");
  if (!server) return server.error();
  std::printf("peer: X0tigervnc -display %s -rfbport %d -SecurityTypes None -interface 127.0.0.1 (pid %d)\n",
              display.c_str(), *port, static_cast<int>((*server)->pid()));
  RfbOptions jpeg;
  if (auto e = checkConnection("tight+jpeg (quality level " + std::to_string(jpeg.qualityLevel) + ")", *port, jpeg,
                               **stage, true)) {
    return e;
  }
  RfbOptions noJpeg;
  noJpeg.qualityLevel = -1;
  if (auto e = checkConnection("tight without jpeg", *port, noJpeg, **stage, false)) return e;
  (*server)->readToEnd(milliseconds(200));
  std::printf("peer: check passed\n");
  return {};
}

}  // namespace wendlo::bench
