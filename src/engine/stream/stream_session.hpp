#pragma once
// The host's frame loop: one task per admitted session that captures the screen up to
// 60 times a second, queues what changed on the session's framedConn and adapts JPEG
// quality and capture size to how long the last part took to write.
//
//   frame loop:  wait for drain or kick -> lock capture -> capture -> (recapture after input)
//                -> encode -> offerCapture -> unlock -> wait for the next period or a kick
//                -> (where the screen reports drawing) wait on for a drawing, if none yet
//   write pump:  writes the queued parts concurrently and records lastWriteNs
//   injection:   raises inputKick, which ends either wait at once
//   drawing:     the platform's task closes the armed signal, which ends the last wait
//
// Threading: streamAdapt and the per-loop state belong to one loop task. The capture
// mutex (captureSource::lock) is held from a capture until its image has been encoded
// and copied; the only wait under it is the short one for the screen to be drawn on,
// which needs the screen's connection that the mutex guards. Everything else touched here (framedConn, inputKick,
// heldButtons) is safe to share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/signal.hpp"
#include "engine/session/framed.hpp"
#include "engine/stream/capture.hpp"
#include "engine/stream/image.hpp"
#include "engine/stream/rect.hpp"
#include "platform/drawing_notice.hpp"

namespace wendlo::engine {

using StreamClock = std::chrono::steady_clock;

inline constexpr std::chrono::nanoseconds kFramePeriod{16'666'666};
inline constexpr std::chrono::seconds kDrainWait{2};
inline constexpr std::chrono::milliseconds kRecaptureStep{4};
inline constexpr std::chrono::milliseconds kRecaptureWindow{40};
inline constexpr std::chrono::seconds kFullRefreshInterval{2};
inline constexpr int64_t kFastWriteNs = 40'000'000;  // periodic full refreshes only below this
inline constexpr int64_t kSmallCycleBytes = 49'152;

// The status text of a loop that ended with an error; the error's text follows.
inline constexpr const char kCaptureFailedPrefix[] = "Screen capture failed: ";

// The adaptation state of one loop.
struct streamAdapt {
  int64_t quality = 85;
  int64_t maxWidth = 1920;
  int64_t maxHeight = 1080;

  // Feeds one cycle's outcome: the last part write in ns (0: none yet) and the bytes offered.
  void note(int64_t writeNs, int64_t bytes);

  bool operator==(const streamAdapt&) const = default;
};

// Time as the loop sees it. The real clock reads steady_clock and really waits; tests
// drive their own. Used by one loop task at a time.
class streamClock {
 public:
  virtual ~streamClock() = default;
  virtual StreamClock::time_point now() = 0;
  virtual void sleep(StreamClock::duration d) = 0;
  // Waits up to d (> 0) for a token in inputKick, taking it (true), or for stop or drawn
  // (when given) to close (false). False too when d passes.
  virtual bool waitKick(const Signal& stop, const Signal* drawn, StreamClock::duration d) = 0;
};

// The process's real clock; safe to share between loops.
streamClock& realStreamClock();

// Where the loop's images come from. lock takes the capture mutex; capture runs only while
// the caller holds it, and its image stays valid until the next capture under the mutex.
// waitForChange, when set, waits under the mutex for the screen to be drawn on (at most
// the limit; true once it was); without it the loop sleeps with the mutex let go. drawing,
// when set, tells of drawing as it happens, without the mutex; without it the loop looks at
// the screen every frame period.
struct captureSource {
  std::function<std::unique_lock<std::mutex>()> lock;
  std::function<CapturedScreen(const std::unique_lock<std::mutex>& held, int64_t maxWidth, int64_t maxHeight)> capture;
  std::function<bool(const std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit)> waitForChange{};
  platform::DrawingNotice* drawing = nullptr;
};

// What may differ between a loop's previous image and its newest capture, gathered from
// the drawn areas each capture reports; everywhere once a capture of another loop came
// in between, or one could not tell.
class changeSince {
 public:
  void captured(const CapturedScreen& shot);
  // The previous image now equals the newest capture.
  void matched() { hint_ = {false, {}}; }
  const ChangeHint& hint() const { return hint_; }

 private:
  ChangeHint hint_;
  uint64_t lastSequence_ = 0;
};

// The source over the process's screenCapture, which must outlive every use of it.
captureSource screenCaptureSource(screenCapture& screen);

// Reports one status line (kind, message), as the engine's Status callback does.
using streamStatus = std::function<void(const std::string& kind, const std::string& message)>;

// The task body: runs the loop over the screen and reports an ending error that is not the
// closed-connection error as "Screen capture failed: " plus its text, with the kind "host".
// Never throws.
void hostFrameLoop(screenCapture& screen, const std::shared_ptr<framedConn>& conn, const Signal& stop,
                   const streamStatus& status);

// Streams until stop closes (the closed-connection error) or an error ends the loop.
Error runHostFrameLoop(framedConn& conn, const Signal& stop, const captureSource& source,
                       streamClock& clock = realStreamClock());

// One cycle's capture and send. previous is the loop's previous image (empty: none).
// A capture failure marked temporary (the display is changing size) sends nothing and
// forgets previous, so the next cycle sends a full frame.
Error captureAndStream(framedConn& conn, const captureSource& source, RGBAImage& previous, streamAdapt& adapt,
                       StreamClock::time_point& lastFull, bool kicked, std::span<const Rect> extra, streamClock& clock,
                       changeSince& since);

// Captures again while image shows no change against previous, for at most 40 ms: after
// each 4 ms, or as soon as the screen is drawn on where the source can tell. held must own
// the capture mutex; it is let go while sleeping and owned again on return. The result's
// image is the last one captured, or null with the capture's error. since follows every
// capture and match.
CapturedScreen recaptureUntilDirty(const captureSource& source, std::unique_lock<std::mutex>& held,
                                   const RGBAImage& previous, const RGBAImage* image, int64_t maxWidth,
                                   int64_t maxHeight, streamClock& clock, changeSince& since);

struct CaptureWait {
  bool kicked = false;  // a token was taken from inputKick
  bool ok = true;       // false: stop closed
};

// Waits up to d for input or stop; d <= 0 only looks.
CaptureWait waitCapture(const Signal& stop, StreamClock::duration d, streamClock& clock);

// The wait that follows a full frame period where the platform tells of drawing: a capture
// now would find nothing new unless something was drawn since the count `seen` (taken
// before the last capture) or the periodic full refresh is due at `until`. Ends at once in
// those cases, otherwise at the first drawing, input or stop, or at `until`.
CaptureWait waitForDrawing(const Signal& stop, platform::DrawingNotice& drawing, uint64_t seen,
                           StreamClock::time_point until, streamClock& clock);

// How long a capture of an undrawn screen would send nothing: until the periodic full
// refresh is due (lastFull + 2 s), while the last part write was fast. None while it was
// slow: a part being written may make it fast any moment, so the loop keeps looking every
// frame period, as without word of drawing.
std::optional<StreamClock::time_point> stillUntil(const framedConn& conn, StreamClock::time_point lastFull);

struct StreamResend {
  int64_t bytes = 0;  // bytes offered
  Error error;
};

// Sends what image needs against previous, with a full frame when none was sent yet or
// every 2 s while the link is fast, plus the areas in extra; then makes previous a copy of
// image and feeds adapt. An unchanged image sends nothing and changes nothing. since says
// where image may differ from previous, and learns when they are equal again.
StreamResend streamHostFrameResend(framedConn& conn, RGBAView image, RGBAImage& previous, streamAdapt& adapt,
                                   StreamClock::time_point& lastFull, std::span<const Rect> extra, streamClock& clock,
                                   changeSince& since);

struct StreamOffer {
  bool fullSent = false;  // the last part offered was a full frame or strip
  int64_t bytes = 0;
  Error error;
};

// Runs the producer and offers each payload with its area as soon as it is encoded.
StreamOffer offerStreamCapture(framedConn& conn, RGBAView image, const RGBAImage* previous, int64_t quality, bool full,
                               std::span<const Rect> extra, const ChangeHint& changed = {});

}  // namespace wendlo::engine
