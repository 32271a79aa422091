#include "compare/screen_grab.hpp"

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
// clang-format on

namespace wendlo::bench {

Result<ScreenImage> grabScreen(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return Error("cannot open display " + display);
  XWindowAttributes root;
  XGetWindowAttributes(d, DefaultRootWindow(d), &root);
  ScreenImage out{root.width, root.height, {}};
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(root.width),
                          static_cast<unsigned>(root.height), AllPlanes, ZPixmap);
  if (img == nullptr) {
    XCloseDisplay(d);
    return Error("cannot read the screen of " + display);
  }
  out.pixels.resize(static_cast<size_t>(root.width) * root.height);
  const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff && img->byte_order == LSBFirst;
  for (int y = 0; y < root.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line);
    for (int x = 0; x < root.width; ++x) {
      out.pixels[static_cast<size_t>(y) * root.width + x] =
          direct ? (row[x] & 0xffffff) : static_cast<uint32_t>(XGetPixel(img, x, y) & 0xffffff);
    }
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  return out;
}

}  // namespace wendlo::bench
