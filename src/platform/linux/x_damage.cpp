#include "platform/linux/x_damage.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <cerrno>
#include <thread>

#include "platform/linux/x_error_trap.hpp"

namespace wendlo::platform {

XDamageWatch::XDamageWatch(Display* display, Window root) : display_(display) {
  int errorBase = 0;
  int fixesEvent = 0;
  if (XDamageQueryExtension(display_, &eventBase_, &errorBase) == False ||
      XFixesQueryExtension(display_, &fixesEvent, &errorBase) == False) {
    return;
  }
  XErrorTrap trap(display_);
  // One notification each time the area goes from empty to drawn; take() empties it.
  Damage damage = XDamageCreate(display_, root, XDamageReportNonEmpty);
  XserverRegion region = XFixesCreateRegion(display_, nullptr, 0);
  if (trap.sync() != 0) return;
  damage_ = damage;
  region_ = region;
}

XDamageWatch::~XDamageWatch() {
  if (damage_ == 0) return;
  XErrorTrap trap(display_);
  XDamageDestroy(display_, damage_);
  XFixesDestroyRegion(display_, region_);
  trap.sync();
}

std::optional<std::vector<PixelRect>> XDamageWatch::take() {
  if (damage_ == 0) return std::nullopt;
  XErrorTrap trap(display_);
  XDamageSubtract(display_, damage_, None, region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
  if (trap.code() != 0 || rects == nullptr) {
    if (rects != nullptr) XFree(rects);
    return std::nullopt;
  }
  std::vector<PixelRect> drawn;
  drawn.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) drawn.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  XFree(rects);
  // Notifications queued so far were sent before the subtraction: already answered.
  drainEvents();
  return drawn;
}

bool XDamageWatch::wait(std::chrono::milliseconds limit) {
  if (damage_ == 0) {
    std::this_thread::sleep_for(limit);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (drainEvents()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000),
                           static_cast<long>(left.count() % 1'000'000) * 1000};
    if (ppoll(&p, 1, &timeout, nullptr) < 0 && errno != EINTR) return true;
    // A broken connection: let the next capture find out.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  }
}

bool XDamageWatch::drainEvents() {
  bool drawn = false;
  while (XEventsQueued(display_, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == eventBase_ + XDamageNotify) drawn = true;
  }
  return drawn;
}

}  // namespace wendlo::platform
