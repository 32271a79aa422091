#pragma once
// The C functions of CoreGraphics, CoreFoundation and ApplicationServices that the program
// uses — display size and capture, event posting, the permission checks — bound by name once
// per process, so no Apple header is needed. Each field carries the function's C name and its
// C signature; the few CoreGraphics types passed by value are laid out here.
//
// Threading: graphicsFunctions() may be called from any thread; the table never changes after
// the first call, and the bound functions may be called from any thread.

#include <cstddef>
#include <cstdint>

#include "core/result.hpp"

namespace wendlo::platform {

struct CgPoint {
  double x;
  double y;
};
struct CgSize {
  double width;
  double height;
};
struct CgRect {
  CgPoint origin;
  CgSize size;
};

struct GraphicsFunctions {
  // CoreGraphics: the main display and its picture.
  uint32_t (*CGMainDisplayID)();
  size_t (*CGDisplayPixelsWide)(uint32_t display);
  size_t (*CGDisplayPixelsHigh)(uint32_t display);
  CgRect (*CGDisplayBounds)(uint32_t display);
  void* (*CGDisplayCreateImage)(uint32_t display);
  size_t (*CGImageGetWidth)(void* image);
  size_t (*CGImageGetHeight)(void* image);
  size_t (*CGImageGetBytesPerRow)(void* image);
  void* (*CGImageGetDataProvider)(void* image);
  void* (*CGDataProviderCopyData)(void* provider);
  void (*CGImageRelease)(const void* image);
  // CoreFoundation: the copied pixels, and releasing what CoreGraphics made.
  const uint8_t* (*CFDataGetBytePtr)(void* data);
  long (*CFDataGetLength)(void* data);
  void (*CFRelease)(const void* object);
  // CoreGraphics: synthetic events, posted at the HID tap. The scroll wheel function is variadic.
  void* (*CGEventCreateMouseEvent)(void* source, uint32_t type, CgPoint at, uint32_t button);
  void* (*CGEventCreateKeyboardEvent)(void* source, uint16_t keyCode, bool down);
  void* (*CGEventCreateScrollWheelEvent)(void* source, uint32_t units, uint32_t wheelCount, int32_t wheel1, ...);
  void (*CGEventPost)(uint32_t tap, void* event);
  void (*CGEventSetFlags)(void* event, uint64_t flags);
  // CoreGraphics: Screen Recording permission, checked without and with the system's prompt.
  bool (*CGPreflightScreenCaptureAccess)();
  bool (*CGRequestScreenCaptureAccess)();
  // ApplicationServices: Accessibility permission; null when that framework could not be loaded,
  // which counts as not granted.
  bool (*AXIsProcessTrusted)();
};

// Binds the table on the first call: CoreGraphics and CoreFoundation must load and every one of
// their functions must be found, else the error names what is missing (the same on every call).
Result<const GraphicsFunctions*> graphicsFunctions();

}  // namespace wendlo::platform
