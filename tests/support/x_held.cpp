#include "support/x_held.hpp"

#include <X11/Xlib.h>

namespace wendlo::testing {

bool anythingHeld(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

}  // namespace wendlo::testing
