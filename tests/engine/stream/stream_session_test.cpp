// The host frame loop: the adaptation table, the waits, the recapture after input, and the
// loop's decisions over a framedConn on the in-memory stream with a scripted screen and a
// clock the test drives.

#include "engine/stream/stream_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/session/wire.hpp"
#include "engine/stream/stream.hpp"
#include "engine/view/canvas.hpp"
#include "platform/drawing_notice.hpp"
#include "support/fake_screen.hpp"
#include "support/test_stream.hpp"

namespace wendlo::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Adaptation

TEST(StreamAdaptTest, NoteFollowsTheWriteTimeBands) {
  struct Case {
    const char* name;
    streamAdapt start;
    int64_t writeNs;
    int64_t bytes;
    streamAdapt want;
  };
  const Case cases[] = {
      {"no write yet", {85, 1920, 1080}, 0, 100, {85, 1920, 1080}},
      {"negative write time", {85, 1920, 1080}, -5, 100, {85, 1920, 1080}},
      {"85 ms at 85 lowers by 10", {85, 1920, 1080}, 85'000'000, 100, {75, 1920, 1080}},
      {"slow write landing on the floor", {62, 1920, 1080}, 81'000'000, 100, {52, 1920, 1080}},
      {"85 ms at 55 shrinks to 1280 x 720", {55, 1920, 1080}, 85'000'000, 100, {64, 1280, 720}},
      {"85 ms at 54 on 1280 shrinks to 1024 x 576", {54, 1280, 720}, 85'000'000, 100, {64, 1024, 576}},
      {"85 ms at the smallest size settles at 52", {54, 1024, 576}, 85'000'000, 100, {52, 1024, 576}},
      {"exactly 80 ms is the 50 ms band", {85, 1920, 1080}, 80'000'000, 100, {79, 1920, 1080}},
      {"60 ms lowers by 6", {70, 1920, 1080}, 60'000'000, 100, {64, 1920, 1080}},
      {"60 ms stops at 52", {55, 1920, 1080}, 60'000'000, 100, {52, 1920, 1080}},
      {"exactly 50 ms changes nothing", {70, 1920, 1080}, 50'000'000, 100, {70, 1920, 1080}},
      {"exactly 20 ms changes nothing", {70, 1920, 1080}, 20'000'000, 100, {70, 1920, 1080}},
      {"fast with 60000 bytes changes nothing", {85, 1920, 1080}, 10'000'000, 60'000, {85, 1920, 1080}},
      {"fast with exactly 49152 bytes changes nothing", {85, 1920, 1080}, 10'000'000, 49'152, {85, 1920, 1080}},
      {"fast with 10000 bytes raises by 3", {85, 1920, 1080}, 10'000'000, 10'000, {88, 1920, 1080}},
      {"raises while below 92", {91, 1920, 1080}, 1, 0, {94, 1920, 1080}},
      {"at 92 the size goes straight back to 1920", {92, 1024, 576}, 1, 0, {92, 1920, 1080}},
      {"at 94 and full size nothing is left to raise", {94, 1920, 1080}, 1, 0, {94, 1920, 1080}},
  };
  for (const Case& c : cases) {
    streamAdapt a = c.start;
    a.note(c.writeNs, c.bytes);
    EXPECT_EQ(a, c.want) << c.name << ": got " << a.quality << " " << a.maxWidth << "x" << a.maxHeight;
  }
}

TEST(StreamAdaptTest, SlowAndFastLinksWalkTheDocumentedLadders) {
  streamAdapt slow;
  std::vector<streamAdapt> got;
  for (int i = 0; i < 9; ++i) {
    slow.note(100'000'000, 0);
    got.push_back(slow);
  }
  const std::vector<streamAdapt> wantSlow = {{75, 1920, 1080}, {65, 1920, 1080}, {55, 1920, 1080},
                                             {64, 1280, 720},  {54, 1280, 720},  {64, 1024, 576},
                                             {54, 1024, 576},  {52, 1024, 576},  {52, 1024, 576}};
  EXPECT_EQ(got, wantSlow);

  streamAdapt fast;
  got.clear();
  for (int i = 0; i < 4; ++i) {
    fast.note(1'000'000, 1'000);
    got.push_back(fast);
  }
  const std::vector<streamAdapt> wantFast = {{88, 1920, 1080}, {91, 1920, 1080}, {94, 1920, 1080}, {94, 1920, 1080}};
  EXPECT_EQ(got, wantFast);
}

// ---------------------------------------------------------------------------------------
// Test doubles: a clock the test drives and a scripted screen.

// Time passes only in sleep and waitKick. onWait runs at the start of every waitKick (once
// per cycle, twice where the loop also waits for drawing) on the loop's thread, so a test
// can change the screen, raise a kick, tell of a drawing or close stop between cycles.
class FakeClock final : public FrameLoopClock {
 public:
  SteadyClock::time_point now() override { return t; }
  void sleep(SteadyClock::duration d) override {
    if (onSleep) onSleep();
    t += d;
  }
  bool waitKick(const Signal& stop, const Signal* drawn, SteadyClock::duration d) override {
    ++waits;
    if (onWait) onWait(waits);
    if (inputKick().tryConsume()) return true;
    if (stop.isClosed()) return false;
    // A drawing noticed in onWait ends the wait when it begins.
    if (drawn != nullptr && drawn->isClosed()) return false;
    t += d;
    return false;
  }

  // Far from the zero time, which the loop reads as "never".
  SteadyClock::time_point t = SteadyClock::time_point{} + 1000s;
  int waits = 0;
  std::function<void(int wait)> onWait;
  std::function<void()> onSleep;
};

// A smooth pattern with some texture; seed varies it.
RGBAImage scene(int w, int h, int seed = 0) {
  RGBAImage img;
  img.resize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x / 3 + seed);
      p[1] = static_cast<uint8_t>(y / 2 + 7 * seed);
      p[2] = static_cast<uint8_t>(((x / 16 + y / 16) % 2) * 120 + (x * y) % 13);
      p[3] = 255;
    }
  }
  return img;
}

// Paints one tile-sized square in a flat colour.
void paintTile(RGBAImage& img, int tx, int ty, uint8_t shade) {
  for (int y = ty * kTileSize; y < std::min(img.height, (ty + 1) * kTileSize); ++y) {
    for (int x = tx * kTileSize; x < std::min(img.width, (tx + 1) * kTileSize); ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = shade;
      p[1] = static_cast<uint8_t>(255 - shade);
      p[2] = shade / 2;
    }
  }
}

// The screen as the loop sees it: each capture copies `screen` into a buffer, like the real
// capture's reused buffers. Set failures to script capture errors by capture number (from 1).
struct FakeSource {
  std::mutex mu;  // the capture mutex stand-in
  RGBAImage screen;
  RGBAImage buffer;
  int captures = 0;
  std::function<void(int capture)> beforeCapture;
  std::function<std::optional<CapturedScreen>(int capture)> failure;

  CaptureSource source() {
    return {[this] { return std::unique_lock(mu); },
            [this](const std::unique_lock<std::mutex>& held, int64_t, int64_t) -> CapturedScreen {
              EXPECT_TRUE(held.owns_lock());
              ++captures;
              if (beforeCapture) beforeCapture(captures);
              if (failure) {
                if (auto f = failure(captures)) return *f;
              }
              copyRGBA(buffer, screen.view());
              return {&buffer, {}, false};
            }};
  }
};

// ---------------------------------------------------------------------------------------
// Waits and recapture

TEST(WaitCaptureTest, WithoutTimeLeftOnlyLooks) {
  struct Case {
    const char* name;
    bool token;
    bool stopClosed;
    bool wantKicked;
    bool wantOk;
  };
  const Case cases[] = {
      {"nothing", false, false, false, true},
      {"kick", true, false, true, true},
      {"stop", false, true, false, false},
      {"kick wins over stop", true, true, true, true},
  };
  for (const Case& c : cases) {
    for (auto d : {SteadyClock::duration::zero(), SteadyClock::duration(-5ms)}) {
      (void)inputKick().tryConsume();
      if (c.token) inputKick().set();
      Signal stop;
      if (c.stopClosed) stop.close();
      FakeClock clock;
      const auto before = clock.t;
      CaptureWait w = waitCapture(stop, d, clock);
      EXPECT_EQ(w.kicked, c.wantKicked) << c.name;
      EXPECT_EQ(w.ok, c.wantOk) << c.name;
      EXPECT_EQ(clock.waits, 0) << c.name << ": must not wait";
      EXPECT_EQ(clock.t, before) << c.name;
    }
  }
  (void)inputKick().tryConsume();
}

TEST(WaitCaptureTest, WaitsTheDurationUnlessKickedOrStopped) {
  (void)inputKick().tryConsume();
  Signal stop;
  FakeClock clock;
  const auto before = clock.t;
  CaptureWait w = waitCapture(stop, 10ms, clock);
  EXPECT_FALSE(w.kicked);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(clock.t - before, 10ms);

  clock.onWait = [](int) { inputKick().set(); };
  w = waitCapture(stop, 10ms, clock);
  EXPECT_TRUE(w.kicked);
  EXPECT_TRUE(w.ok);
  EXPECT_FALSE(inputKick().tryConsume()) << "the token is taken";

  clock.onWait = [&](int) { stop.close(); };
  w = waitCapture(stop, 10ms, clock);
  EXPECT_FALSE(w.kicked);
  EXPECT_FALSE(w.ok);
}

TEST(WaitCaptureConcurrency, RealClockEndsAtOnceOnKickOrStop) {
  (void)inputKick().tryConsume();
  Signal stop;
  auto start = Clock::now();
  std::thread kicker([] {
    std::this_thread::sleep_for(20ms);
    inputKick().set();
  });
  CaptureWait w = waitCapture(stop, 10s, realFrameLoopClock());
  kicker.join();
  EXPECT_TRUE(w.kicked);
  EXPECT_TRUE(w.ok);
  EXPECT_LT(Clock::now() - start, 5s);

  start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.close();
  });
  w = waitCapture(stop, 10s, realFrameLoopClock());
  stopper.join();
  EXPECT_FALSE(w.kicked);
  EXPECT_FALSE(w.ok);
  EXPECT_LT(Clock::now() - start, 5s);

  // A short wait just runs out.
  Signal open;
  w = waitCapture(open, 2ms, realFrameLoopClock());
  EXPECT_FALSE(w.kicked);
  EXPECT_TRUE(w.ok);
}

TEST(WaitForDrawingTest, EndsAtTheFirstDrawingInputOrStopOrWhenTheRefreshIsDue) {
  struct Case {
    const char* name;
    bool drawnSinceCapture;
    SteadyClock::duration refreshIn;
    std::function<void(platform::DrawingNotice&, Signal&)> duringWait;
    bool wantKicked;
    bool wantOk;
    SteadyClock::duration wantElapsed;
    int wantWaits;
  };
  const auto nothing = [](platform::DrawingNotice&, Signal&) {};
  const Case cases[] = {
      {"drawn since the capture: at once", true, 1s, nothing, false, true, 0ms, 0},
      {"refresh due: at once", false, 0ms, nothing, false, true, 0ms, 0},
      {"still: until the refresh", false, 500ms, nothing, false, true, 500ms, 1},
      {"drawing during the wait", false, 500ms, [](auto& n, auto&) { n.noticed(); }, false, true, 0ms, 1},
      {"input during the wait", false, 500ms, [](auto&, auto&) { inputKick().set(); }, true, true, 0ms, 1},
      {"stop during the wait", false, 500ms, [](auto&, Signal& stop) { stop.close(); }, false, false, 0ms, 1},
  };
  for (const Case& c : cases) {
    (void)inputKick().tryConsume();
    platform::DrawingNotice notice;
    const uint64_t seen = notice.count();
    if (c.drawnSinceCapture) notice.noticed();
    Signal stop;
    FakeClock clock;
    clock.onWait = [&](int) { c.duringWait(notice, stop); };
    const auto before = clock.t;
    CaptureWait w = waitForDrawing(stop, notice, seen, clock.t + c.refreshIn, clock);
    EXPECT_EQ(w.kicked, c.wantKicked) << c.name;
    EXPECT_EQ(w.ok, c.wantOk) << c.name;
    EXPECT_EQ(clock.t - before, c.wantElapsed) << c.name;
    EXPECT_EQ(clock.waits, c.wantWaits) << c.name;
  }
  (void)inputKick().tryConsume();
}

TEST(WaitForDrawingConcurrency, RealClockEndsAtOnceWhenSomethingIsDrawn) {
  (void)inputKick().tryConsume();
  platform::DrawingNotice notice;
  Signal stop;
  const auto start = Clock::now();
  std::thread painter([&] {
    std::this_thread::sleep_for(20ms);
    notice.noticed();
  });
  CaptureWait w = waitForDrawing(stop, notice, notice.count(), SteadyClock::now() + 10s, realFrameLoopClock());
  painter.join();
  EXPECT_FALSE(w.kicked);
  EXPECT_TRUE(w.ok);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RecaptureUntilDirtyTest, StopsAtTheFirstChangeOrAfterFortyMilliseconds) {
  struct Case {
    const char* name;
    int changeAtCapture;  // 0: never
    int wantCaptures;
    SteadyClock::duration wantElapsed;
  };
  const Case cases[] = {
      {"change on the third recapture", 4, 4, 12ms},
      {"no change: ten recaptures", 0, 11, 40ms},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.screen = scene(300, 200);
    RGBAImage previous;
    copyRGBA(previous, src.screen.view());
    src.beforeCapture = [&](int n) {
      if (n == c.changeAtCapture) paintTile(src.screen, 1, 1, 200);
    };
    FakeClock clock;
    // The capture mutex is let go while sleeping: another loop could take it.
    bool lockedDuringSleep = false;
    clock.onSleep = [&] {
      if (src.mu.try_lock()) {
        src.mu.unlock();
      } else {
        lockedDuringSleep = true;
      }
    };
    CaptureSource source = src.source();
    auto held = source.lock();
    CapturedScreen first = source.capture(held, 0, 0);
    ChangeSince since;
    const auto before = clock.t;
    CapturedScreen got = recaptureUntilDirty(source, held, previous, first.image, 0, 0, clock, since);
    EXPECT_TRUE(held.owns_lock()) << c.name;
    EXPECT_FALSE(lockedDuringSleep) << c.name;
    ASSERT_NE(got.image, nullptr) << c.name;
    EXPECT_EQ(src.captures, c.wantCaptures) << c.name;
    EXPECT_EQ(clock.t - before, c.wantElapsed) << c.name;
    EXPECT_EQ(dirtyTiles(previous.view(), got.image->view()).empty(), c.changeAtCapture == 0) << c.name;
  }
}

TEST(RecaptureUntilDirtyTest, DoesNotWaitWithoutAComparableImage) {
  FakeSource src;
  src.screen = scene(300, 200);
  CaptureSource source = src.source();
  FakeClock clock;
  auto held = source.lock();
  CapturedScreen first = source.capture(held, 0, 0);
  ChangeSince since;

  RGBAImage none;
  EXPECT_EQ(recaptureUntilDirty(source, held, none, first.image, 0, 0, clock, since).image, first.image);
  RGBAImage otherSize = scene(200, 200);
  EXPECT_EQ(recaptureUntilDirty(source, held, otherSize, first.image, 0, 0, clock, since).image, first.image);
  EXPECT_EQ(src.captures, 1);
}

TEST(RecaptureUntilDirtyTest, ReturnsACaptureErrorAtOnce) {
  FakeSource src;
  src.screen = scene(300, 200);
  src.failure = [](int n) -> std::optional<CapturedScreen> {
    if (n == 3) return CapturedScreen{nullptr, Error("display gone"), false};
    return std::nullopt;
  };
  RGBAImage previous;
  copyRGBA(previous, src.screen.view());
  CaptureSource source = src.source();
  FakeClock clock;
  auto held = source.lock();
  CapturedScreen first = source.capture(held, 0, 0);
  ChangeSince since;
  CapturedScreen got = recaptureUntilDirty(source, held, previous, first.image, 0, 0, clock, since);
  EXPECT_EQ(got.image, nullptr);
  EXPECT_EQ(got.error.message(), "display gone");
  EXPECT_EQ(src.captures, 3);
}

// ---------------------------------------------------------------------------------------
// The loop over a framedConn on the in-memory stream

// What the controller side received: screen payloads composed on a canvas, and the marks
// the test sends after every cycle so that payloads can be told apart by cycle.
class Peer {
 public:
  struct Payload {
    std::string type;         // "frame" or "tiles"
    std::vector<Rect> rects;  // tiles: each tile's rectangle
    int64_t width = 0;        // the screen size the payload states
    int64_t height = 0;
  };

  explicit Peer(std::unique_ptr<testing::TestConn> conn) : conn_(std::move(conn)) {
    reader_ = std::thread([this] { run(); });
  }
  ~Peer() {
    open();
    conn_->close();
    reader_.join();
  }

  // Reading starts only once the gate opens, so that a writer can be left blocked.
  void open() { gate_.close(); }
  void closeConn() { conn_->close(); }

  // Waits until mark n has arrived; the payloads of each cycle up to it, by cycle (1 = first).
  std::vector<std::vector<Payload>> cyclesUpTo(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return static_cast<int>(cycles_.size()) > n || ended_; }))
        << "mark " << n << " never arrived";
    // n = 0: everything so far.
    const size_t upTo = n == 0 ? cycles_.size() : std::min<size_t>(cycles_.size(), n);
    return {cycles_.begin(), cycles_.begin() + upTo};
  }

  // Every payload received before mark n, in order, once it has arrived (n = 0: at once).
  std::vector<Payload> all(int n = 0) {
    std::vector<Payload> out;
    for (const auto& c : cyclesUpTo(n)) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  // Waits until `count` payloads have arrived.
  bool waitPayloads(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return payloads_ >= count || ended_; }) && payloads_ >= count;
  }

  std::shared_ptr<const RemoteFrame> picture() {
    std::lock_guard lock(mu_);
    return picture_;
  }

 private:
  void run() {
    gate_.wait();
    for (;;) {
      uint8_t header[kFrameHeaderSize];
      if (net::readFull(*conn_, header)) break;
      auto payload = std::make_shared<std::vector<uint8_t>>(decodeFrameHeader(header));
      if (net::readFull(*conn_, *payload)) break;
      WireMessage m;
      if (Error e = decodeWirePayload(payload, m)) {
        ADD_FAILURE() << "undecodable payload: " << e.message();
        continue;
      }
      std::lock_guard lock(mu_);
      if (m.Type == "mark") {
        cycles_.emplace_back();
      } else {
        Payload p{m.Type, {}, m.Width, m.Height};
        if (m.Type == "tiles") {
          auto parsed = parseBinaryTiles(m.Frame);
          if (parsed) {
            p.width = parsed->width;
            p.height = parsed->height;
            for (const auto& t : parsed->tiles) p.rects.push_back({t.x, t.y, t.x + t.w, t.y + t.h});
          }
        }
        auto applied = canvas_.applyMessage(m);
        EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error().message());
        if (applied.ok() && *applied) picture_ = *applied;
        cycles_.back().push_back(std::move(p));
        ++payloads_;
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<testing::TestConn> conn_;
  Signal gate_;
  std::thread reader_;
  remoteCanvas canvas_;
  std::mutex mu_;  // guards cycles_, payloads_, picture_ and ended_
  std::condition_variable cv_;
  std::vector<std::vector<Payload>> cycles_{1};  // cycles_[n - 1]: between marks n - 1 and n
  size_t payloads_ = 0;
  std::shared_ptr<const RemoteFrame> picture_;
  bool ended_ = false;
};

// Mean absolute difference per channel between the screen and the peer's BGRA picture.
double meanError(const RGBAImage& screen, const RemoteFrame& picture) {
  if (picture.Width != screen.width || picture.Height != screen.height) return 1e9;
  double sum = 0;
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      const uint8_t* s = screen.row(y) + 4 * x;
      const uint8_t* p = picture.BGRA.data() + 4 * (static_cast<size_t>(y) * screen.width + x);
      sum += std::abs(s[0] - p[2]) + std::abs(s[1] - p[1]) + std::abs(s[2] - p[0]);
    }
  }
  return sum / (3.0 * screen.width * screen.height);
}

class FrameLoopConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)inputKick().tryConsume();
    notePointer(0, 0);
    src_.screen = scene(640, 384);
  }

  // capacity > 0: what the host may have in flight before the pump blocks.
  void open(size_t capacity = 0) {
    auto pair = testing::makeConnPair({.capacity = capacity}, {});
    local_ = std::shared_ptr<testing::TestConn>(std::move(pair.a));
    peer_ = std::make_unique<Peer>(std::move(pair.b));
    framed_ = newFramedConn(local_);
  }

  // After the queue has drained, a mark follows everything the cycle offered.
  void mark() {
    const auto end = Clock::now() + 10s;
    while (framed_->pendingCount() > 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    WireMessage m;
    m.Type = "mark";
    ASSERT_FALSE(framed_->send(m));
  }

  // Runs the loop on this thread for `cycles` cycles, marking each (or only the last one);
  // `between` runs after each cycle's mark, before the loop's wait looks for a kick.
  Error run(int cycles, const std::function<void(int cycle)>& between = {}) {
    clock_.onWait = [&, cycles](int n) {
      if (markEachCycle_) mark();
      if (between) between(n);
      if (!markEachCycle_ && n == cycles) mark();
      if (n >= cycles) stop_.close();
    };
    return runHostFrameLoop(*framed_, stop_, src_.source(), clock_);
  }

  static int count(const std::vector<Peer::Payload>& ps, const std::string& type) {
    return static_cast<int>(std::count_if(ps.begin(), ps.end(), [&](const auto& p) { return p.type == type; }));
  }

  FakeSource src_;
  FakeClock clock_;
  Signal stop_;
  bool markEachCycle_ = true;
  std::shared_ptr<testing::TestConn> local_;
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<framedConn> framed_;
};

TEST_F(FrameLoopConcurrency, FirstCycleSendsOneFullFrameThenOnlyChangedTiles) {
  open();
  peer_->open();
  heldButtons().store(5);
  Error ended = run(4, [&](int cycle) {
    if (cycle == 2) paintTile(src_.screen, 2, 1, 40);
  });
  EXPECT_TRUE(ended.is(ErrorKind::Closed)) << ended.message();
  EXPECT_EQ(heldButtons().load(), 0u) << "the loop starts with no buttons held";

  auto cycles = peer_->cyclesUpTo(4);
  ASSERT_EQ(cycles.size(), 4u);
  ASSERT_EQ(cycles[0].size(), 1u);
  EXPECT_EQ(cycles[0][0].type, "frame");
  EXPECT_EQ(cycles[0][0].width, 640);
  EXPECT_EQ(cycles[0][0].height, 384);
  EXPECT_TRUE(cycles[1].empty()) << "an unchanged screen sends nothing";
  ASSERT_EQ(cycles[2].size(), 1u);
  EXPECT_EQ(cycles[2][0].type, "tiles");
  EXPECT_EQ(cycles[2][0].rects, (std::vector<Rect>{{256, 128, 384, 256}}));
  EXPECT_TRUE(cycles[3].empty());
  EXPECT_EQ(src_.captures, 4);

  auto picture = peer_->picture();
  ASSERT_TRUE(picture);
  EXPECT_LT(meanError(src_.screen, *picture), 4.0);
}

TEST_F(FrameLoopConcurrency, ResendFeedsTheAdaptationOnlyWhenSomethingWasSent) {
  open();
  peer_->open();
  streamAdapt adapt;
  RGBAImage previous;
  SteadyClock::time_point lastFull{};
  RGBAImage image = scene(640, 384);
  // The images here come from no capture, so each resend compares everything.
  auto resend = [&] {
    ChangeSince unknown;
    return streamHostFrameResend(*framed_, image.view(), previous, adapt, lastFull, {}, clock_, unknown);
  };

  StreamResend first = resend();
  ASSERT_FALSE(first.error);
  EXPECT_GT(first.bytes, 0);
  EXPECT_EQ(lastFull, clock_.t);
  EXPECT_EQ(dirtyTiles(previous.view(), image.view()).size(), 0u) << "previous is a copy";
  ASSERT_TRUE(peer_->waitPayloads(1));
  const auto written = Clock::now() + 10s;
  while (framed_->lastWriteNs() == 0 && Clock::now() < written) std::this_thread::sleep_for(1ms);
  ASSERT_GT(framed_->lastWriteNs(), 0);
  ASSERT_LT(framed_->lastWriteNs(), 20'000'000) << "the in-memory link is fast";

  // Unchanged: nothing sent, nothing fed, lastFull kept.
  clock_.t += 1s;
  const streamAdapt before = adapt;
  StreamResend idle = resend();
  EXPECT_FALSE(idle.error);
  EXPECT_EQ(idle.bytes, 0);
  EXPECT_EQ(adapt, before);
  EXPECT_EQ(lastFull, clock_.t - 1s);

  // A small change on a fast link raises the quality; a tile batch is no full refresh.
  paintTile(image, 1, 1, 30);
  StreamResend small = resend();
  ASSERT_FALSE(small.error);
  EXPECT_GT(small.bytes, 0);
  EXPECT_LT(small.bytes, kSmallCycleBytes);
  EXPECT_EQ(adapt.quality, before.quality + 3);
  EXPECT_EQ(lastFull, clock_.t - 1s);
}

TEST_F(FrameLoopConcurrency, StaticScreenOnAFastLinkRefreshesAboutEveryTwoSeconds) {
  open();
  peer_->open();
  const int cycles = 400;  // 6.67 s at 60 per second
  std::vector<SteadyClock::time_point> cycleStart;
  const auto t0 = clock_.t;
  ASSERT_TRUE(run(cycles).is(ErrorKind::Closed));
  auto got = peer_->cyclesUpTo(cycles);
  ASSERT_EQ(static_cast<int>(got.size()), cycles);

  std::vector<SteadyClock::duration> fullAt;
  for (int i = 0; i < cycles; ++i) {
    ASSERT_LE(got[i].size(), 1u) << "cycle " << i + 1;
    EXPECT_EQ(count(got[i], "tiles"), 0) << "cycle " << i + 1;
    if (count(got[i], "frame") == 1) fullAt.push_back(i * kFramePeriod);
  }
  ASSERT_EQ(fullAt.size(), 4u);
  EXPECT_EQ(fullAt[0], SteadyClock::duration::zero());
  for (size_t i = 1; i < fullAt.size(); ++i) {
    const auto gap = fullAt[i] - fullAt[i - 1];
    EXPECT_GE(gap, 2s);
    EXPECT_LE(gap, 2s + kFramePeriod);
  }
  EXPECT_EQ(clock_.t - t0, (cycles - 1) * kFramePeriod) << "the last wait ends with stop";
}

TEST_F(FrameLoopConcurrency, SlowLastWriteSuppressesThePeriodicRefresh) {
  open(/*capacity=*/4096);
  markEachCycle_ = false;
  ASSERT_TRUE(run(300, [&](int cycle) {
                if (cycle != 1) return;
                // A slow link: the first frame's write waits for the reader well beyond 40 ms.
                std::this_thread::sleep_for(100ms);
                peer_->open();
                mark();
              }).is(ErrorKind::Closed));
  EXPECT_GE(framed_->lastWriteNs(), kFastWriteNs);
  auto all = peer_->all(2);
  EXPECT_EQ(count(all, "frame"), 1);
  EXPECT_EQ(count(all, "tiles"), 0);
}

// Where the screen tells of drawing, a still screen is not captured every period: the next
// capture comes with the next drawing (or the full refresh after 2 s), at once if the
// period since the last capture has passed, and never sooner than that.
TEST_F(FrameLoopConcurrency, StillScreenIsCapturedWhenDrawnOnNotEveryPeriod) {
  open();
  peer_->open();
  markEachCycle_ = false;
  platform::DrawingNotice notice;
  std::vector<SteadyClock::duration> capturedAt;
  const auto t0 = clock_.t;
  src_.beforeCapture = [&](int) { capturedAt.push_back(clock_.t - t0); };
  CaptureSource source = src_.source();
  source.drawing = &notice;
  auto draw = [&](int tx) {
    paintTile(src_.screen, tx, 1, 200);
    notice.noticed();
  };
  // Waits, two per cycle once the screen is still (the rest of the period, then the wait
  // for drawing): 1, 2 still until the refresh; 3 a drawing within the period; 5 a drawing
  // 250 ms into the wait for one.
  clock_.onWait = [&](int n) {
    if (n == 3) draw(1);
    if (n == 5) {
      clock_.t += 250ms;
      draw(2);
    }
    if (n == 7) {
      mark();
      stop_.close();
    }
  };
  ASSERT_TRUE(runHostFrameLoop(*framed_, stop_, source, clock_).is(ErrorKind::Closed));
  const std::vector<SteadyClock::duration> want = {0s, 2s, 2s + kFramePeriod, 2s + 2 * kFramePeriod + 250ms};
  EXPECT_EQ(capturedAt, want);
  auto all = peer_->all(1);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].type, "frame");
  EXPECT_EQ(all[1].type, "frame") << "the periodic refresh";
  EXPECT_EQ(all[2].type, "tiles");
  EXPECT_EQ(all[3].type, "tiles");
}

TEST_F(FrameLoopConcurrency, KickWhilePartsAreQueuedDropsThemAndResendsTheirAreas) {
  // The peer reads nothing at first: the first full frame blocks the pump, and the tile
  // batches of the second cycle stay queued.
  src_.screen = scene(1280, 768);
  open(/*capacity=*/1024);
  markEachCycle_ = false;
  auto tile = [](int tx, int ty) {
    return Rect{tx * kTileSize, ty * kTileSize, (tx + 1) * kTileSize, (ty + 1) * kTileSize};
  };
  Error ended = run(6, [&](int cycle) {
    if (cycle == 1) {
      for (auto [tx, ty] : {std::pair{0, 0}, {1, 0}, {0, 1}, {5, 3}}) paintTile(src_.screen, tx, ty, 90);
    } else if (cycle == 2) {
      EXPECT_EQ(framed_->pendingCount(), 3u) << "batches of 1, 2 and 1 tiles";
      paintTile(src_.screen, 7, 1, 200);  // the input's effect
      inputKick().set();
    } else if (cycle == 3) {
      peer_->open();
      mark();
    }
  });
  ASSERT_TRUE(ended.is(ErrorKind::Closed)) << ended.message();

  auto all = peer_->all(2);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].type, "frame");
  // The second cycle's batches never arrive. The third cycle sends the new tile and the
  // dropped batches' areas, nearest to the pointer (top-left) first.
  const Rect secondBatch{0, 0, 256, 256};
  const std::vector<std::vector<Rect>> want = {{tile(0, 0)}, {secondBatch, tile(5, 3)}, {tile(7, 1)}};
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].type, "tiles");
    EXPECT_EQ(all[i].rects, want[i - 1]) << "payload " << i;
  }
  auto picture = peer_->picture();
  ASSERT_TRUE(picture);
  EXPECT_LT(meanError(src_.screen, *picture), 4.0);
}

TEST_F(FrameLoopConcurrency, DroppedAreasGoOutWithoutWaitingForTheInputsEffect) {
  src_.screen = scene(1280, 768);
  open(/*capacity=*/1024);
  markEachCycle_ = false;
  int sleepsInThirdCycle = 0;
  bool third = false;
  clock_.onSleep = [&] { sleepsInThirdCycle += third ? 1 : 0; };
  Error ended = run(4, [&](int cycle) {
    if (cycle == 1) {
      for (auto [tx, ty] : {std::pair{0, 0}, {1, 0}, {0, 1}, {5, 3}}) paintTile(src_.screen, tx, ty, 90);
    } else if (cycle == 2) {
      ASSERT_GT(framed_->pendingCount(), 0u);
      inputKick().set();  // an input that changes nothing visible (yet)
      third = true;
    } else if (cycle == 3) {
      third = false;
      peer_->open();
      mark();
    }
  });
  ASSERT_TRUE(ended.is(ErrorKind::Closed)) << ended.message();
  EXPECT_EQ(sleepsInThirdCycle, 0) << "no 4 ms recapture steps while stale areas wait";
  EXPECT_GE(peer_->all(2).size(), 2u);
  auto picture = peer_->picture();
  ASSERT_TRUE(picture);
  EXPECT_LT(meanError(src_.screen, *picture), 4.0);
}

// Sent data queued in the link holds the next capture back like queued parts do, until
// the link clears or input arrives.
TEST_F(FrameLoopConcurrency, CaptureWaitsWhileTheLinkIsQueuedUntilItClearsOrInputArrives) {
  open();
  peer_->open();
  const net::InFlight queued{200'000, 1'250'000, 40ms};
  const net::InFlight clear{0, 1'250'000, 40ms};
  std::atomic<bool> cleared{false};
  std::atomic<bool> kicked{false};
  std::vector<std::thread> link;
  Clock::time_point kickedAt;
  Clock::duration kickToCapture{};
  src_.beforeCapture = [&](int n) {
    if (n == 2) {
      EXPECT_TRUE(cleared) << "captured while the link was queued";
    }
    if (n == 3) {
      EXPECT_TRUE(kicked);
      EXPECT_TRUE(framed_->linkQueued()) << "input ended the wait, not the link";
      kickToCapture = Clock::now() - kickedAt;
    }
  };
  Error ended = run(3, [&](int cycle) {
    if (cycle > 2) return;
    paintTile(src_.screen, cycle, 1, 90);
    local_->setInFlight(queued);
    link.emplace_back([&, cycle] {
      std::this_thread::sleep_for(30ms);
      if (cycle == 1) {
        cleared = true;
        local_->setInFlight(clear);
      } else {
        kickedAt = Clock::now();
        kicked = true;
        inputKick().set();
      }
    });
  });
  for (auto& t : link) t.join();
  ASSERT_TRUE(ended.is(ErrorKind::Closed)) << ended.message();
  EXPECT_EQ(src_.captures, 3);
  EXPECT_LT(kickToCapture, 1s) << "well before the 2 s limit";
  EXPECT_EQ(peer_->all(3).size(), 3u) << "a frame, then one tile a cycle";
}

TEST_F(FrameLoopConcurrency, TemporaryCaptureFailureSkipsACycleAndResendsInFull) {
  open();
  peer_->open();
  src_.failure = [](int n) -> std::optional<CapturedScreen> {
    if (n == 3) return CapturedScreen{nullptr, Error("X server refused the screen image"), true};
    return std::nullopt;
  };
  ASSERT_TRUE(run(5).is(ErrorKind::Closed));
  auto cycles = peer_->cyclesUpTo(5);
  ASSERT_EQ(cycles.size(), 5u);
  const std::vector<int> want = {1, 0, 0, 1, 0};
  for (size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_EQ(count(cycles[i], "frame"), want[i]) << "cycle " << i + 1;
    EXPECT_EQ(count(cycles[i], "tiles"), 0) << "cycle " << i + 1;
  }
}

TEST_F(FrameLoopConcurrency, PermanentCaptureFailureEndsTheLoopAndKeepsTheConnection) {
  open();
  peer_->open();
  src_.failure = [](int n) -> std::optional<CapturedScreen> {
    if (n == 2) return CapturedScreen{nullptr, Error("display gone"), false};
    return std::nullopt;
  };
  Error ended = run(10);
  EXPECT_EQ(ended.message(), "display gone");
  EXPECT_EQ(src_.captures, 2);
  EXPECT_FALSE(framed_->err()) << "input keeps working";
}

// ---------------------------------------------------------------------------------------
// The task body over a fake platform screen and the real clock

// One hostFrameLoop task over a fake 256 × 160 screen, with a reading peer.
struct HostLoopRig {
  HostLoopRig() {
    (void)inputKick().tryConsume();
    screen.show(256, 160);
    screen.setPermission(true, true);
    auto pair = testing::makeConnPair();
    local = std::shared_ptr<testing::TestConn>(std::move(pair.a));
    peer = std::make_unique<Peer>(std::move(pair.b));
    peer->open();
    framed = newFramedConn(local);
    loop = std::async(std::launch::async, [this] {
      hostFrameLoop(capture, framed, stop, [this](const std::string& kind, const std::string& message) {
        std::lock_guard lock(mu);
        statuses.push_back(kind + ": " + message);
      });
    });
  }
  ~HostLoopRig() {
    stop.close();
    framed->fail(errClosed());
    loop.wait();
  }

  // True when the loop ended within the time.
  bool ended(std::chrono::milliseconds within) { return loop.wait_for(within) == std::future_status::ready; }

  std::vector<std::string> reported() {
    std::lock_guard lock(mu);
    return statuses;
  }

  testing::FakeScreen screen;
  ScreenCapture capture{screen};
  Signal stop;
  std::shared_ptr<testing::TestConn> local;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<framedConn> framed;
  std::mutex mu;  // guards statuses
  std::vector<std::string> statuses;
  std::future<void> loop;  // last: the task starts once everything else exists
};

TEST(HostFrameLoopConcurrency, ClosingStopEndsTheLoopWithinTheWaitSilently) {
  HostLoopRig rig;
  ASSERT_TRUE(rig.peer->waitPayloads(1));
  // Idle: one capture per period and nothing sent.
  const int before = rig.screen.captures();
  while (rig.screen.captures() < before + 3) std::this_thread::sleep_for(1ms);
  const auto closedAt = Clock::now();
  rig.stop.close();
  ASSERT_TRUE(rig.ended(5s));
  // The wait is at most one period; the margin is for sanitizer builds on a busy machine.
  EXPECT_LT(Clock::now() - closedAt, 500ms);
  EXPECT_TRUE(rig.reported().empty());
  EXPECT_EQ(rig.peer->all().size(), 1u) << "a static screen sends its first frame only";
  EXPECT_FALSE(rig.framed->err()) << "the session itself stays up";
}

// A loop that ends because its controller left is no capture failure: the session's own
// end says what happened.
TEST(HostFrameLoopConcurrency, EndingErrorsAreReportedOnceUnlessTheSessionIsEnding) {
  const std::string unavailable =
      "screen capture is unavailable; allow Screen Recording in System Settings → Privacy & Security";
  struct Case {
    const char* name;
    std::function<void(HostLoopRig&)> end;
    bool reported;
    std::string text;
  };
  const Case cases[] = {
      {"capture not allowed",
       [&](HostLoopRig& r) { r.screen.setResult(platform::CaptureResult::permanent(Error(unavailable))); }, true,
       unavailable},
      {"peer went away", [](HostLoopRig& r) { r.peer->closeConn(); }, false, ""},
      {"session closed", [](HostLoopRig& r) { r.framed->fail(errClosed()); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLoopRig rig;
    rig.screen.setChanging(true);
    ASSERT_TRUE(rig.peer->waitPayloads(2));
    c.end(rig);
    ASSERT_TRUE(rig.ended(10s));
    std::vector<std::string> want;
    if (c.reported) want.push_back("host: Screen capture failed: " + c.text);
    EXPECT_EQ(rig.reported(), want);
  }
}

}  // namespace
}  // namespace wendlo::engine
