// The macOS screen through CoreGraphics, whose functions are bound by name once per process
// (graphics_functions); a library or function that is missing fails makeScreen.
//
// The copied pixel data of the last capture is kept until the next capture (or
// the screen's end) and the frame points into it, so nothing is copied twice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/darwin/graphics_functions.hpp"
#include "platform/screen.hpp"

namespace wendlo::platform {
namespace {

const char* const kUnavailable =
    "screen capture is unavailable; allow Screen Recording in System Settings \u2192 Privacy & Security";
const char* const kInvalid = "CoreGraphics returned an invalid screen image";
const char* const kNoCopy = "CoreGraphics could not copy screen pixels";
const char* const kIncomplete = "CoreGraphics returned incomplete screen pixels";

// Releases a CoreGraphics or CoreFoundation reference on every way out.
class CfHold {
 public:
  using Release = void (*)(const void*);
  CfHold(void* ref, Release release) : ref_(ref), release_(release) {}
  ~CfHold() {
    if (ref_ != nullptr) release_(ref_);
  }
  CfHold(const CfHold&) = delete;
  CfHold& operator=(const CfHold&) = delete;
  void* get() const { return ref_; }
  void* take() {
    void* r = ref_;
    ref_ = nullptr;
    return r;
  }

 private:
  void* ref_;
  Release release_;
};

class CgScreen final : public Screen {
 public:
  explicit CgScreen(const GraphicsFunctions& fns) : fns_(fns) {}
  ~CgScreen() override {
    if (lastData_ != nullptr) fns_.CFRelease(lastData_);
  }

  CaptureResult capture(Frame& frame) override {
    CfHold image(fns_.CGDisplayCreateImage(fns_.CGMainDisplayID()), fns_.CGImageRelease);
    if (image.get() == nullptr) return CaptureResult::permanent(Error(kUnavailable));
    size_t width = fns_.CGImageGetWidth(image.get());
    size_t height = fns_.CGImageGetHeight(image.get());
    size_t stride = fns_.CGImageGetBytesPerRow(image.get());
    if (width < 1 || height < 1 || stride < 4 * width) return CaptureResult::permanent(Error(kInvalid));
    CfHold data(fns_.CGDataProviderCopyData(fns_.CGImageGetDataProvider(image.get())), fns_.CFRelease);
    if (data.get() == nullptr) return CaptureResult::permanent(Error(kNoCopy));
    const uint8_t* bytes = fns_.CFDataGetBytePtr(data.get());
    long length = fns_.CFDataGetLength(data.get());
    if (bytes == nullptr || length < 0 || static_cast<size_t>(length) < stride * height) {
      return CaptureResult::permanent(Error(kIncomplete));
    }
    // The previous frame's data may go now: the caller is done with it.
    if (lastData_ != nullptr) fns_.CFRelease(lastData_);
    lastData_ = data.take();
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.stride = static_cast<int>(stride);
    frame.data = bytes;
    // A fresh image of everything each time: nothing says what was drawn.
    frame.allChanged = true;
    frame.changed.clear();
    return CaptureResult::ok();
  }

  bool waitForChange(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(limit);
    return true;
  }

  // CoreGraphics says nothing about drawing as it happens: the frame loop keeps its tick.
  DrawingNotice* drawingNotice() override { return nullptr; }

  PixelSize displaySize() override {
    uint32_t display = fns_.CGMainDisplayID();
    return {static_cast<int>(fns_.CGDisplayPixelsWide(display)), static_cast<int>(fns_.CGDisplayPixelsHigh(display))};
  }

  bool captureAllowed() override { return fns_.CGPreflightScreenCaptureAccess(); }
  bool requestCaptureAccess() override { return fns_.CGRequestScreenCaptureAccess(); }

 private:
  const GraphicsFunctions& fns_;
  void* lastData_ = nullptr;  // the CFData the last frame points into
};

}  // namespace

Result<std::unique_ptr<Screen>> makeScreen(const std::string& /*displayName*/) {
  auto fns = graphicsFunctions();
  if (!fns) return fns.error();
  return std::unique_ptr<Screen>(std::make_unique<CgScreen>(**fns));
}

}  // namespace wendlo::platform
