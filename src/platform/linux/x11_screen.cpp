// The X11 screen: the root window through MIT-SHM, or XGetImage where the
// server offers no shared memory (a remote display, the extension disabled).
// The whole screen is read once; after that, where the server reports what was
// drawn, only those areas are read back into the kept image.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x_damage.hpp"
#include "platform/linux/x_drawing_watch.hpp"
#include "platform/linux/x_error_trap.hpp"
#include "platform/screen.hpp"

namespace wendlo::platform {
namespace {

const char* const kLost = "X display connection was lost";
const char* const kRefused = "X server refused the screen image";
const char* const kFormat = "X display pixel format is not 32-bit BGRX";

// Drawn areas beyond these are read back as one whole screen: fewer, larger reads win.
constexpr size_t kMostAreaReads = 64;
constexpr int64_t kAreaReadsScreenFraction = 4;  // up to a quarter of the screen

// A connection that reports a dead server through `lost` instead of exiting.
struct Connection {
  Display* display = nullptr;
  std::unique_ptr<XLossWatch> watch;

  explicit Connection(const std::string& name) {
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display != nullptr) watch = std::make_unique<XLossWatch>(display);
  }
  ~Connection() {
    watch.reset();
    if (display != nullptr) XCloseDisplay(display);
  }
  bool lost() const { return watch != nullptr && watch->lost(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

bool isBGRX(const XImage* image) {
  return image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0x00ff00 &&
         image->blue_mask == 0x0000ff && image->byte_order == LSBFirst;
}

class X11Screen final : public Screen {
 public:
  explicit X11Screen(std::string name) : name_(std::move(name)), conn_(name_) {}
  ~X11Screen() override {
    releaseImage();
    damage_.reset();
  }

  Error open() {
    Display* d = conn_.display;
    if (d == nullptr) return Error("cannot open X display " + (name_.empty() ? std::string("$DISPLAY") : name_));
    name_ = DisplayString(d);
    root_ = DefaultRootWindow(d);
    visual_ = DefaultVisual(d, DefaultScreen(d));
    depth_ = DefaultDepth(d, DefaultScreen(d));
    useShm_ = XShmQueryExtension(d) == True;
    damage_ = std::make_unique<XDamageWatch>(d, root_);
    return {};
  }

  CaptureResult capture(Frame& frame) override {
    Display* d = conn_.display;
    if (conn_.lost()) return CaptureResult::permanent(Error(kLost));
    auto size = rootSize(d, root_);
    if (conn_.lost() || size.width < 1 || size.height < 1) return CaptureResult::permanent(Error(kLost));
    bool fresh = false;
    if (image_ == nullptr || image_->width != size.width || image_->height != size.height) {
      releaseImage();
      if (auto r = makeImage(size); r.status != CaptureStatus::Ok) return r;
      fresh = true;
    }
    // Taken before reading: whatever is drawn during the read shows up next time.
    std::optional<std::vector<PixelRect>> drawn = damage_->take();
    const bool known = drawn.has_value() && !fresh && whole_;
    XErrorTrap trap(d);
    bool got = known && readsAreas(*drawn, size) ? readAreas(*drawn) : readWhole(size);
    if (conn_.lost()) return CaptureResult::permanent(Error(kLost));
    // The usual cause is a size change between the size query and the grab.
    if (!got || trap.code() != 0) {
      whole_ = false;
      return CaptureResult::temporary(Error(kRefused));
    }
    whole_ = true;
    frame.width = image_->width;
    frame.height = image_->height;
    frame.stride = image_->bytes_per_line;
    frame.data = reinterpret_cast<const uint8_t*>(image_->data);
    frame.allChanged = !known;
    frame.changed = known ? std::move(*drawn) : std::vector<PixelRect>{};
    return CaptureResult::ok();
  }

  bool waitForChange(std::chrono::milliseconds limit) override { return damage_->wait(limit); }

  DrawingNotice* drawingNotice() override {
    // Started on first use: only a host's frame loop waits for drawing.
    std::call_once(watchOnce_, [this] { watch_ = XDrawingWatch::start(name_, notice_); });
    return watch_ != nullptr ? &notice_ : nullptr;
  }

  PixelSize displaySize() override {
    // Its own short-lived connection: the capture's one is not shared between threads.
    Connection c(name_);
    if (c.display == nullptr) return {};
    auto size = rootSize(c.display, DefaultRootWindow(c.display));
    return c.lost() ? PixelSize{} : size;
  }

  bool captureAllowed() override { return true; }
  bool requestCaptureAccess() override { return true; }

 private:
  static PixelSize rootSize(Display* d, Window root) {
    Window ignored;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(d, root, &ignored, &x, &y, &w, &h, &border, &depth) == 0) return {};
    return {static_cast<int>(w), static_cast<int>(h)};
  }

  bool readWhole(PixelSize size) {
    Display* d = conn_.display;
    return shmAttached_
               ? XShmGetImage(d, root_, image_, 0, 0, AllPlanes) == True
               : XGetSubImage(d, root_, 0, 0, size.width, size.height, AllPlanes, ZPixmap, image_, 0, 0) != nullptr;
  }

  // Only a few, small areas are worth reading one by one, and only through shared memory.
  bool readsAreas(const std::vector<PixelRect>& areas, PixelSize size) const {
    if (!shmAttached_ || areas.size() > kMostAreaReads) return false;
    int64_t pixels = 0;
    for (const PixelRect& r : areas) pixels += int64_t{r.width} * r.height;
    return pixels * kAreaReadsScreenFraction <= int64_t{size.width} * size.height;
  }

  // Each area into the spare segment, then its rows into place in the kept image.
  bool readAreas(const std::vector<PixelRect>& areas) {
    Display* d = conn_.display;
    if (spare_ == nullptr && !makeSpare()) return false;
    for (const PixelRect& r : areas) {
      if (r.width < 1 || r.height < 1) continue;
      // Drawn beyond the kept image: the screen grew since its size was read.
      if (r.x < 0 || r.y < 0 || r.x + r.width > image_->width || r.y + r.height > image_->height) return false;
      spare_->width = r.width;
      spare_->height = r.height;
      spare_->bytes_per_line = 4 * r.width;
      if (XShmGetImage(d, root_, spare_, r.x, r.y, AllPlanes) != True) return false;
      const size_t rowBytes = 4 * static_cast<size_t>(r.width);
      for (int y = 0; y < r.height; ++y) {
        std::memcpy(image_->data + static_cast<size_t>(r.y + y) * image_->bytes_per_line + 4 * static_cast<size_t>(r.x),
                    spare_->data + static_cast<size_t>(y) * rowBytes, rowBytes);
      }
    }
    return true;
  }

  CaptureResult makeImage(PixelSize size) {
    if (useShm_ && makeShmImage(size, image_, shm_)) {
      shmAttached_ = true;
      return CaptureResult::ok();
    }
    // No shared memory here: plain XGetImage into one reused buffer.
    useShm_ = false;
    Display* d = conn_.display;
    image_ = XCreateImage(d, visual_, depth_, ZPixmap, 0, nullptr, size.width, size.height, 32, 0);
    if (image_ == nullptr) return CaptureResult::temporary(Error(kRefused));
    if (!isBGRX(image_)) {
      XDestroyImage(image_);
      image_ = nullptr;
      return CaptureResult::permanent(Error(kFormat));
    }
    plain_.resize(static_cast<size_t>(image_->bytes_per_line) * size.height);
    image_->data = reinterpret_cast<char*>(plain_.data());
    return CaptureResult::ok();
  }

  // Area reads land here first; as large as the screen so that any area fits.
  bool makeSpare() { return makeShmImage({image_->width, image_->height}, spare_, spareShm_); }

  bool makeShmImage(PixelSize size, XImage*& image, XShmSegmentInfo& shm) {
    Display* d = conn_.display;
    image = XShmCreateImage(d, visual_, depth_, ZPixmap, nullptr, &shm, size.width, size.height);
    if (image == nullptr) return false;
    if (!isBGRX(image)) return discardShm(image, shm);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * size.height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return discardShm(image, shm);
    void* addr = shmat(shm.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      return discardShm(image, shm);
    }
    shm.shmaddr = image->data = static_cast<char*>(addr);
    shm.readOnly = False;
    XErrorTrap trap(d);
    bool attached = XShmAttach(d, &shm) == True && trap.sync() == 0 && !conn_.lost();
    // Marked for removal now so that the segment goes away with the last detach, even after a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm.shmaddr);
      return discardShm(image, shm);
    }
    return true;
  }

  static bool discardShm(XImage*& image, XShmSegmentInfo& shm) {
    if (image != nullptr) XDestroyImage(image);
    image = nullptr;
    shm = {};
    return false;
  }

  void releaseShm(XImage*& image, XShmSegmentInfo& shm) {
    if (image == nullptr) return;
    XShmDetach(conn_.display, &shm);
    XDestroyImage(image);  // leaves the shared segment alone
    shmdt(shm.shmaddr);
    shm = {};
    image = nullptr;
  }

  void releaseImage() {
    releaseShm(spare_, spareShm_);
    whole_ = false;
    if (image_ == nullptr) return;
    if (shmAttached_) {
      releaseShm(image_, shm_);
      shmAttached_ = false;
      return;
    }
    image_->data = nullptr;  // plain_ owns the pixels
    XDestroyImage(image_);
    image_ = nullptr;
  }

  std::string name_;
  Connection conn_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool useShm_ = false;
  bool shmAttached_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  std::vector<uint8_t> plain_;
  bool whole_ = false;  // image_ holds a complete earlier read, so areas can be read into it
  XImage* spare_ = nullptr;
  XShmSegmentInfo spareShm_{};
  std::unique_ptr<XDamageWatch> damage_;
  DrawingNotice notice_;  // outlives watch_, which tells it
  std::once_flag watchOnce_;
  std::unique_ptr<XDrawingWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<Screen>> makeScreen(const std::string& displayName) {
  auto screen = std::make_unique<X11Screen>(displayName);
  if (Error e = screen->open()) return e;
  return std::unique_ptr<Screen>(std::move(screen));
}

}  // namespace wendlo::platform
