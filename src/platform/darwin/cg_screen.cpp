// The macOS screen through CoreGraphics. The framework functions are bound by
// name when the screen is made, so no Apple header is needed; a missing
// library or function fails makeScreen, which stops start-up.
//
// The copied pixel data of the last capture is kept until the next capture (or
// the screen's end) and the frame points into it, so nothing is copied twice.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/screen.hpp"

namespace wendlo::platform {
namespace {

using CFIndex = long;
using CGMainDisplayIDFn = uint32_t (*)();
using CGDisplayPixelsFn = size_t (*)(uint32_t display);
using CGDisplayCreateImageFn = void* (*)(uint32_t display);
using CGImageSizeFn = size_t (*)(void* image);
using CGImageGetDataProviderFn = void* (*)(void* image);
using CGDataProviderCopyDataFn = void* (*)(void* provider);
using CFDataGetBytePtrFn = const uint8_t* (*)(void* data);
using CFDataGetLengthFn = CFIndex (*)(void* data);
using CFReleaseFn = void (*)(const void* object);
using CGImageReleaseFn = void (*)(const void* image);
using CGAccessFn = bool (*)();

constexpr const char* kCoreGraphicsPath = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr const char* kCoreFoundationPath = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

const char* const kUnavailable =
    "screen capture is unavailable; allow Screen Recording in System Settings \u2192 Privacy & Security";
const char* const kInvalid = "CoreGraphics returned an invalid screen image";
const char* const kNoCopy = "CoreGraphics could not copy screen pixels";
const char* const kIncomplete = "CoreGraphics returned incomplete screen pixels";

struct CgFunctions {
  CGMainDisplayIDFn mainDisplayID = nullptr;
  CGDisplayPixelsFn pixelsWide = nullptr;
  CGDisplayPixelsFn pixelsHigh = nullptr;
  CGDisplayCreateImageFn createImage = nullptr;
  CGImageSizeFn imageWidth = nullptr;
  CGImageSizeFn imageHeight = nullptr;
  CGImageSizeFn imageBytesPerRow = nullptr;
  CGImageGetDataProviderFn imageDataProvider = nullptr;
  CGDataProviderCopyDataFn providerCopyData = nullptr;
  CFDataGetBytePtrFn dataBytes = nullptr;
  CFDataGetLengthFn dataLength = nullptr;
  CFReleaseFn release = nullptr;
  CGImageReleaseFn imageRelease = nullptr;
  CGAccessFn preflightCapture = nullptr;
  CGAccessFn requestCapture = nullptr;
};

template <typename Fn>
bool bind(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(library, name));
  return out != nullptr;
}

Result<CgFunctions> bindFunctions() {
  void* cg = dlopen(kCoreGraphicsPath, RTLD_LAZY | RTLD_GLOBAL);
  if (cg == nullptr) return Error("cannot load CoreGraphics");
  void* cf = dlopen(kCoreFoundationPath, RTLD_LAZY | RTLD_GLOBAL);
  if (cf == nullptr) return Error("cannot load CoreFoundation");
  CgFunctions f;
  const char* missing = nullptr;
  auto need = [&](bool found, const char* name) {
    if (!found && missing == nullptr) missing = name;
  };
  need(bind(cg, "CGMainDisplayID", f.mainDisplayID), "CGMainDisplayID");
  need(bind(cg, "CGDisplayPixelsWide", f.pixelsWide), "CGDisplayPixelsWide");
  need(bind(cg, "CGDisplayPixelsHigh", f.pixelsHigh), "CGDisplayPixelsHigh");
  need(bind(cg, "CGDisplayCreateImage", f.createImage), "CGDisplayCreateImage");
  need(bind(cg, "CGImageGetWidth", f.imageWidth), "CGImageGetWidth");
  need(bind(cg, "CGImageGetHeight", f.imageHeight), "CGImageGetHeight");
  need(bind(cg, "CGImageGetBytesPerRow", f.imageBytesPerRow), "CGImageGetBytesPerRow");
  need(bind(cg, "CGImageGetDataProvider", f.imageDataProvider), "CGImageGetDataProvider");
  need(bind(cg, "CGDataProviderCopyData", f.providerCopyData), "CGDataProviderCopyData");
  need(bind(cf, "CFDataGetBytePtr", f.dataBytes), "CFDataGetBytePtr");
  need(bind(cf, "CFDataGetLength", f.dataLength), "CFDataGetLength");
  need(bind(cf, "CFRelease", f.release), "CFRelease");
  need(bind(cg, "CGImageRelease", f.imageRelease), "CGImageRelease");
  need(bind(cg, "CGPreflightScreenCaptureAccess", f.preflightCapture), "CGPreflightScreenCaptureAccess");
  need(bind(cg, "CGRequestScreenCaptureAccess", f.requestCapture), "CGRequestScreenCaptureAccess");
  if (missing != nullptr) return Error(std::string("CoreGraphics function is missing: ") + missing);
  return f;
}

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
  explicit CgScreen(const CgFunctions& fns) : fns_(fns) {}
  ~CgScreen() override {
    if (lastData_ != nullptr) fns_.release(lastData_);
  }

  CaptureResult capture(Frame& frame) override {
    CfHold image(fns_.createImage(fns_.mainDisplayID()), fns_.imageRelease);
    if (image.get() == nullptr) return CaptureResult::permanent(Error(kUnavailable));
    size_t width = fns_.imageWidth(image.get());
    size_t height = fns_.imageHeight(image.get());
    size_t stride = fns_.imageBytesPerRow(image.get());
    if (width < 1 || height < 1 || stride < 4 * width) return CaptureResult::permanent(Error(kInvalid));
    CfHold data(fns_.providerCopyData(fns_.imageDataProvider(image.get())), fns_.release);
    if (data.get() == nullptr) return CaptureResult::permanent(Error(kNoCopy));
    const uint8_t* bytes = fns_.dataBytes(data.get());
    CFIndex length = fns_.dataLength(data.get());
    if (bytes == nullptr || length < 0 || static_cast<size_t>(length) < stride * height) {
      return CaptureResult::permanent(Error(kIncomplete));
    }
    // The previous frame's data may go now: the caller is done with it.
    if (lastData_ != nullptr) fns_.release(lastData_);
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
    uint32_t display = fns_.mainDisplayID();
    return {static_cast<int>(fns_.pixelsWide(display)), static_cast<int>(fns_.pixelsHigh(display))};
  }

  bool captureAllowed() override { return fns_.preflightCapture(); }
  bool requestCaptureAccess() override { return fns_.requestCapture(); }

 private:
  CgFunctions fns_;
  void* lastData_ = nullptr;  // the CFData the last frame points into
};

}  // namespace

Result<std::unique_ptr<Screen>> makeScreen(const std::string& /*displayName*/) {
  auto fns = bindFunctions();
  if (!fns) return fns.error();
  return std::unique_ptr<Screen>(std::make_unique<CgScreen>(*fns));
}

}  // namespace wendlo::platform
