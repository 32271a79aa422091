#include "platform/linux/x_drawing_watch.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace wendlo::platform {

std::unique_ptr<XDrawingWatch> XDrawingWatch::start(const std::string& displayName, DrawingNotice& notice) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return nullptr;
  std::unique_ptr<XDrawingWatch> watch(new XDrawingWatch(display, notice));
  watch->loss_ = std::make_unique<XLossWatch>(display);
  if (!watch->watchRoot() || ::pipe2(watch->stopPipe_, O_CLOEXEC) != 0) return nullptr;
  watch->task_ = std::thread([self = watch.get()] { self->run(); });
  return watch;
}

XDrawingWatch::~XDrawingWatch() {
  if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);  // the read end sees the end: the task stops
  if (task_.joinable()) {
    task_.join();
  } else {
    closeDisplay();
  }
  if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
}

void XDrawingWatch::closeDisplay() {
  if (damage_ != 0 && !loss_->lost()) {
    XErrorTrap trap(display_);
    XDamageDestroy(display_, damage_);
    trap.sync();
  }
  loss_.reset();
  XCloseDisplay(display_);
}

bool XDrawingWatch::watchRoot() {
  int errorBase = 0;
  int fixesEvent = 0;
  if (XDamageQueryExtension(display_, &eventBase_, &errorBase) == False ||
      XFixesQueryExtension(display_, &fixesEvent, &errorBase) == False) {
    return false;
  }
  XErrorTrap trap(display_);
  // One notification each time the drawn area goes from empty to not; run() empties it.
  const Damage damage = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportNonEmpty);
  if (trap.sync() != 0 || loss_->lost()) return false;
  damage_ = damage;
  return true;
}

void XDrawingWatch::run() {
  const int connection = ConnectionNumber(display_);
  for (;;) {
    bool drawn = false;
    while (!loss_->lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == eventBase_ + XDamageNotify) drawn = true;
    }
    if (loss_->lost()) break;
    if (drawn) {
      // Emptied and confirmed before telling anyone: a drawing from here on notifies again,
      // so no waiter can arm after this notice and still miss a later drawing.
      XDamageSubtract(display_, damage_, None, None);
      XSync(display_, False);
      notice_.noticed();
      continue;
    }
    pollfd fds[2] = {{connection, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      closeDisplay();
      return;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  // The connection broke: drawing goes unseen from now on. After a loss Xlib lets only
  // the thread that met it close the display.
  notice_.blind();
  closeDisplay();
}

}  // namespace wendlo::platform
