#pragma once
// XDrawingWatch: a task on an X connection of its own that waits for the server to report
// drawing on the root window (DAMAGE) and tells a DrawingNotice each time, so that the frame
// loop can sleep through a still screen and capture as soon as something is drawn. The
// capture's connection cannot serve: it belongs to whoever holds the capture mutex.
//
// Threading: once started, the task alone uses its connection and closes it; start and the
// destructor belong to the owner, which keeps the notice alive until the watch is destroyed.

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/drawing_notice.hpp"
#include "platform/linux/x_error_trap.hpp"

namespace wendlo::platform {

class XDrawingWatch {
 public:
  // Starts watching `displayName`; null when it cannot be opened or lacks DAMAGE or XFIXES.
  static std::unique_ptr<XDrawingWatch> start(const std::string& displayName, DrawingNotice& notice);
  // Stops the task and closes the connection.
  ~XDrawingWatch();
  XDrawingWatch(const XDrawingWatch&) = delete;
  XDrawingWatch& operator=(const XDrawingWatch&) = delete;

 private:
  XDrawingWatch(Display* display, DrawingNotice& notice) : display_(display), notice_(notice) {}
  bool watchRoot();
  void run();
  // Undoes the watch and closes the connection: on the task once it has started.
  void closeDisplay();

  Display* display_;
  std::unique_ptr<XLossWatch> loss_;
  DrawingNotice& notice_;
  unsigned long damage_ = 0;  // Damage
  int eventBase_ = 0;
  int stopPipe_[2] = {-1, -1};  // a byte (or the closed end) stops the task
  std::thread task_;
};

}  // namespace wendlo::platform
