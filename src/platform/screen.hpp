#pragma once
// Screen: the picture of the main display as plain values.
//
// A capture fills a Frame with BGRX rows (bytes B, G, R, X per pixel, as
// CoreGraphics delivers them). The bytes are owned by the Screen or kept in
// the frame's storage and are reused from one capture to the next, so a frame
// is valid only until the next capture on the same Screen. Backends that learn
// from the system which areas were drawn say so, so that callers can skip
// comparing and converting the rest.
//
// Threading: capture() has one caller at a time (the engine's capture mutex);
// displaySize(), drawingNotice() and the permission answers may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "platform/drawing_notice.hpp"

namespace wendlo::platform {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;                 // bytes per row, at least 4 × width
  const uint8_t* data = nullptr;  // height × stride bytes, BGRX
  std::vector<uint8_t> storage;   // for backends that copy; reused across captures
  // Pixels outside `changed` equal those of the previous capture, unless allChanged.
  bool allChanged = true;
  std::vector<PixelRect> changed;

  std::span<const uint8_t> row(int y) const {
    return {data + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(width) * 4};
  }
};

enum class CaptureStatus {
  Ok,
  Temporary,  // try again next tick (the display is changing size)
  Permanent,  // capturing cannot work (no permission, display gone)
};

struct CaptureResult {
  CaptureStatus status = CaptureStatus::Ok;
  Error error;  // set unless status is Ok

  static CaptureResult ok() { return {}; }
  static CaptureResult temporary(Error e) { return {CaptureStatus::Temporary, std::move(e)}; }
  static CaptureResult permanent(Error e) { return {CaptureStatus::Permanent, std::move(e)}; }
};

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // One image of the whole main display. On failure the frame keeps what it had.
  virtual CaptureResult capture(Frame& frame) = 0;
  // Waits at most `limit` for something to be drawn since the last capture; true as soon
  // as it has been. Backends that cannot tell wait the whole limit and answer true.
  // Same caller rule as capture().
  virtual bool waitForChange(std::chrono::milliseconds limit) = 0;
  // Word of every drawing as it happens, from the backend's own task; null where the
  // platform cannot tell, and callers then look at the screen every frame period. The
  // notice lives as long as the Screen. May be called from any thread.
  virtual DrawingNotice* drawingNotice() = 0;
  // The main display's size in pixels; 0 × 0 when it cannot be read.
  virtual PixelSize displaySize() = 0;
  // Whether capturing is permitted now, without asking the user.
  virtual bool captureAllowed() = 0;
  // Asks for the permission (may show the system's prompt); true when granted.
  virtual bool requestCaptureAccess() = 0;
};

// The platform's screen. displayName selects an X display (empty: $DISPLAY);
// macOS ignores it and uses the main display.
Result<std::unique_ptr<Screen>> makeScreen(const std::string& displayName);

}  // namespace wendlo::platform
