#pragma once
// The host's screen as RGBA images no larger than the stream's size limit.
//
// ScreenCapture owns the two reused buffers (the converted display image and the
// scaled one) and the capture mutex that serialises every capture together with
// the use of its image: a returned image is one of the buffers and is overwritten
// by the next capture. The app's HostDevices owns the one instance of the process around
// its platform::Screen and lends it to the engine (HostMedia) for every host session.
//
// Threading: captureScreenRGBA needs the capture mutex (lock()); screenSize and
// screenCaptureAllowed keep no state and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "engine/stream/image.hpp"
#include "engine/stream/rect.hpp"
#include "engine/stream/scale.hpp"
#include "platform/screen.hpp"

namespace wendlo::engine {

// "screen capture returned an invalid image": a backend broke the Frame contract.
Error errInvalidCapture();

// One capture's outcome. image is null on failure; temporary says that the next
// tick may succeed (the display is changing size). changed says where the image may
// differ from the one of the capture numbered sequence − 1.
struct CapturedScreen {
  const RGBAImage* image = nullptr;
  Error error{};
  bool temporary = false;
  ChangeHint changed{};
  uint64_t sequence = 0;
};

// The size a width × height display is captured at under the limit maxWidth ×
// maxHeight: scaled down to fit, keeping the aspect ratio (integer division), each
// side at least 1. A limit below 1 in either direction means no scaling.
platform::PixelSize captureOutputSize(int width, int height, int64_t maxWidth, int64_t maxHeight);

// Converts BGRX rows to packed RGBA with alpha 255; dst is reallocated only when its
// size differs from the frame's.
void convertBGRXToRGBA(const platform::Frame& frame, RGBAImage& dst);
// Converts only the given areas (cut to the frame) into dst, which has the frame's size.
void convertBGRXToRGBA(const platform::Frame& frame, RGBAImage& dst, const std::vector<Rect>& areas);

class ScreenCapture {
 public:
  // screen must outlive this object.
  explicit ScreenCapture(platform::Screen& screen) : screen_(screen) {}
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Takes the capture mutex. Hold it while capturing and while using the image.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // One capture of the main display, scaled to fit maxWidth × maxHeight (a limit
  // below 1 in either direction: no scaling). held must own lock()'s mutex. The image
  // stays valid until the next capture; on failure the buffers keep their contents.
  CapturedScreen captureScreenRGBA(const std::unique_lock<std::mutex>& held, int64_t maxWidth, int64_t maxHeight);

  // Waits up to `limit` for the screen to be drawn on; true once it was (or when the
  // platform cannot tell). held must own lock()'s mutex.
  bool waitForChange(const std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit);

  // Word of drawing as it happens, or null where the platform cannot tell. Any thread.
  platform::DrawingNotice* drawingNotice() { return screen_.drawingNotice(); }

  // The display's size in pixels; 0 × 0 when unknown.
  platform::PixelSize screenSize() { return screen_.displaySize(); }

  // Whether capture is permitted; with request, asks the user when it is not.
  bool screenCaptureAllowed(bool request);

 private:
  platform::Screen& screen_;
  std::mutex mu_;  // the capture mutex: guards the screen's connection, every member below and the use of the images
  platform::Frame frame_;
  RGBAImage converted_;
  RGBAImage scaled_;
  bool convertedValid_ = false;  // converted_ matches the last frame, so drawn areas alone can be converted
  bool scaledValid_ = false;     // scaled_ matches converted_
  uint64_t sequence_ = 0;
};

}  // namespace wendlo::engine
