#pragma once
// The host's frame loop: one task per admitted session that captures the screen up to
// 60 times a second, queues what changed on the session's framedConn and adapts JPEG
// quality and capture size to how long the last part took to write.
//
//   frame loop:  wait for drain (of the parts, and of sent data queued in the link) or kick
//                -> lock capture -> capture -> (recapture after input)
//                -> encode -> offerCapture -> unlock -> wait for the next period or a kick
//                -> (where the screen tells of drawing) wait on for a drawing, if none yet
//   write pump:  writes the queued parts concurrently and records lastWriteNs
//   injection:   raises inputKick, which ends either wait at once
//   drawing:     the platform's task closes the armed signal, which ends the last wait
//
// Threading: streamAdapt and the per-loop state belong to one loop task. The capture
// mutex (CaptureSource::lock) is held from a capture until its image has been encoded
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
#include "engine/stream/tuning.hpp"
#include "platform/drawing_notice.hpp"

namespace wendlo::engine {

using SteadyClock = std::chrono::steady_clock;

// The status text of a loop that ended with an error; the error's text follows.
inline constexpr const char kCaptureFailedPrefix[] = "Screen capture failed: ";

// The adaptation state of one loop.
struct streamAdapt {
  int64_t quality = kStartQuality;
  int64_t maxWidth = kLargestCaptureWidth;
  int64_t maxHeight = kLargestCaptureHeight;

  // Feeds one cycle's outcome: the last part write in ns (0: none yet) and the bytes offered.
  void note(int64_t writeNs, int64_t bytes);

  bool operator==(const streamAdapt&) const = default;
};

// Time as the loop sees it. The real clock reads steady_clock and really waits; tests
// drive their own. Used by one loop task at a time.
class FrameLoopClock {
 public:
  virtual ~FrameLoopClock() = default;
  virtual SteadyClock::time_point now() = 0;
  virtual void sleep(SteadyClock::duration d) = 0;
  // Waits up to d (> 0) for a token in inputKick, taking it (true), or for stop or drawn
  // (when given) to close (false). False too when d passes.
  virtual bool waitKick(const Signal& stop, const Signal* drawn, SteadyClock::duration d) = 0;
};

// The process's real clock; safe to share between loops.
FrameLoopClock& realFrameLoopClock();

// Where the loop's images come from. lock takes the capture mutex; capture runs only while
// the caller holds it, and its image stays valid until the next capture under the mutex.
// waitForChange, when set, waits under the mutex for the screen to be drawn on (at most
// the limit; true once it was); without it the loop sleeps with the mutex let go. drawing,
// when set, tells of drawing as it happens, without the mutex; without it the loop looks at
// the screen every frame period.
struct CaptureSource {
  std::function<std::unique_lock<std::mutex>()> lock;
  std::function<CapturedScreen(const std::unique_lock<std::mutex>& held, int64_t maxWidth, int64_t maxHeight)> capture;
  std::function<bool(const std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit)> waitForChange{};
  platform::DrawingNotice* drawing = nullptr;
};

// What may differ between a loop's previous image and its newest capture, gathered from
// the drawn areas each capture reports; everywhere once a capture of another loop came
// in between, or one could not tell.
class ChangeSince {
 public:
  void captured(const CapturedScreen& shot);
  // The previous image now equals the newest capture.
  void matched() { hint_ = {false, {}}; }
  const ChangeHint& hint() const { return hint_; }

 private:
  ChangeHint hint_;
  uint64_t lastSequence_ = 0;
};

// The source over the process's ScreenCapture, which must outlive every use of it.
CaptureSource screenCaptureSource(ScreenCapture& screen);

// Reports one status line (kind, message), as the engine's Status callback does.
using StreamStatus = std::function<void(const std::string& kind, const std::string& message)>;

// The task body: runs the loop over the screen and reports an ending error as "Screen
// capture failed: " plus its text, with the kind "host", unless the session is ending (the
// closed-connection error, the connection failed, or stop closed). Never throws.
void hostFrameLoop(ScreenCapture& screen, const std::shared_ptr<framedConn>& conn, const Signal& stop,
                   const StreamStatus& status);

// Streams until stop closes (the closed-connection error) or an error ends the loop.
Error runHostFrameLoop(framedConn& conn, const Signal& stop, const CaptureSource& source,
                       FrameLoopClock& clock = realFrameLoopClock());

// One cycle's capture and send. previous is the loop's previous image (empty: none).
// A capture failure marked temporary (the display is changing size) sends nothing and
// forgets previous, so the next cycle sends a full frame.
Error captureAndStream(framedConn& conn, const CaptureSource& source, RGBAImage& previous, streamAdapt& adapt,
                       SteadyClock::time_point& lastFull, bool kicked, std::span<const Rect> extra,
                       FrameLoopClock& clock, ChangeSince& since);

// Captures again while image shows no change against previous, for at most 40 ms: after
// each 4 ms, or as soon as the screen is drawn on where the source can tell. held must own
// the capture mutex; it is let go while sleeping and owned again on return. The result's
// image is the last one captured, or null with the capture's error. since follows every
// capture and match.
CapturedScreen recaptureUntilDirty(const CaptureSource& source, std::unique_lock<std::mutex>& held,
                                   const RGBAImage& previous, const RGBAImage* image, int64_t maxWidth,
                                   int64_t maxHeight, FrameLoopClock& clock, ChangeSince& since);

struct CaptureWait {
  bool kicked = false;  // a token was taken from inputKick
  bool ok = true;       // false: stop closed
};

// Waits up to d for input or stop; d <= 0 only looks.
CaptureWait waitCapture(const Signal& stop, SteadyClock::duration d, FrameLoopClock& clock);

// The wait that follows a full frame period where the platform tells of drawing: a capture
// now would find nothing new unless something was drawn since the count `seen` (taken
// before the last capture) or the periodic full refresh is due at `until`. Ends at once in
// those cases, otherwise at the first drawing, input or stop, or at `until`.
CaptureWait waitForDrawing(const Signal& stop, platform::DrawingNotice& drawing, uint64_t seen,
                           SteadyClock::time_point until, FrameLoopClock& clock);

// How long a capture of an undrawn screen would send nothing: until the periodic full
// refresh is due (lastFull + 2 s), while the last part write was fast. None while it was
// slow: a part being written may make it fast any moment, so the loop keeps looking every
// frame period, as without word of drawing.
std::optional<SteadyClock::time_point> stillUntil(const framedConn& conn, SteadyClock::time_point lastFull);

struct StreamResend {
  int64_t bytes = 0;  // bytes offered
  Error error;
};

// Sends what image needs against previous, with a full frame when none was sent yet or
// every 2 s while the link is fast, plus the areas in extra; then makes previous a copy of
// image and feeds adapt. An unchanged image sends nothing and changes nothing. since says
// where image may differ from previous, and learns when they are equal again.
StreamResend streamHostFrameResend(framedConn& conn, RGBAView image, RGBAImage& previous, streamAdapt& adapt,
                                   SteadyClock::time_point& lastFull, std::span<const Rect> extra,
                                   FrameLoopClock& clock, ChangeSince& since);

struct StreamOffer {
  bool fullSent = false;  // the last part offered was a full frame or strip
  int64_t bytes = 0;
  Error error;
};

// Runs the producer and offers each payload with its area as soon as it is encoded.
StreamOffer offerStreamCapture(framedConn& conn, RGBAView image, const RGBAImage* previous, int64_t quality, bool full,
                               std::span<const Rect> extra, const ChangeHint& changed = {});

}  // namespace wendlo::engine
