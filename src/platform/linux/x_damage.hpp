#pragma once
// XDamageWatch: what has been drawn on the root window since the last look, from
// the X server's DAMAGE extension, so a capture can read back only those areas
// and a caller can sleep until something is drawn instead of polling.
//
// Threading: belongs to the thread that uses its display (the capture mutex).

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/screen.hpp"

namespace wendlo::platform {

class XDamageWatch {
 public:
  // Watches `root`; stays inactive when the server lacks DAMAGE or XFIXES.
  XDamageWatch(Display* display, Window root);
  ~XDamageWatch();
  XDamageWatch(const XDamageWatch&) = delete;
  XDamageWatch& operator=(const XDamageWatch&) = delete;

  bool active() const { return damage_ != 0; }
  // The areas drawn since the previous call, forgotten from now on; nullopt when the
  // watch is inactive or the server refused (the caller then assumes everything).
  std::optional<std::vector<PixelRect>> take();
  // Waits up to `limit` for a drawing; true once one happened. Inactive: waits the
  // whole limit and answers true.
  bool wait(std::chrono::milliseconds limit);

 private:
  // Reads every event already sent; true when a damage notification was among them.
  bool drainEvents();

  Display* display_;
  unsigned long damage_ = 0;  // Damage, 0 when inactive
  unsigned long region_ = 0;  // XserverRegion receiving each take()
  int eventBase_ = 0;
};

}  // namespace wendlo::platform
