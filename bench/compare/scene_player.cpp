#include "compare/scene_player.hpp"

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compare/scene_input.hpp"
#include "compare/scenes.hpp"
#include "compare/textures.hpp"
#include "support/child_process.hpp"
#include "support/hosted_session.hpp"

namespace wendlo::bench {
namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t inputRequested = 0;
void onTerminate(int) { stopRequested = 1; }
void onStartInput(int) { inputRequested = 1; }

std::string selfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

class Player {
 public:
  explicit Player(Display* d) : d_(d), root_(DefaultRootWindow(d)), gc_(XCreateGC(d, root_, 0, nullptr)) {}
  ~Player() {
    terminal_.reset();
    for (Pixmap p : frames_) XFreePixmap(d_, p);
    if (background_ != 0) XFreePixmap(d_, background_);
    if (stopFile_) ::unlink(stopFile_->c_str());
    XFreeGC(d_, gc_);
  }

  // Sets the scene up; the main window's area when it has one.
  std::optional<Area> setUp(SceneKind kind) {
    kind_ = kind;
    XSetWindowBackground(d_, root_, kDesktopColour);
    XClearWindow(d_, root_);
    switch (kind) {
      case SceneKind::Typing:
      case SceneKind::HostTyping:
        return startTerminal(
            {"-geometry", geometry(kTypingColumns, kTypingRows, kTypingLeft, kTypingTop), "-b", "0", "-fa", "Monospace",
             "-fs", "14", "-bg", "white", "-fg", "black", "-e", "sh", "-c", "printf '\\033[?25l'; exec cat"},
            true);
      case SceneKind::Scroll: {
        char path[] = "/tmp/wendlo-scroll-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return std::nullopt;
        ::close(fd);
        ::unlink(path);  // its appearance is the signal to stop
        stopFile_ = path;
        return startTerminal({"-geometry", geometry(180, 52, 40, 16), "-fa", "Monospace", "-fs", "12", "-bg", "white",
                              "-fg", "black", "-e", selfPath(), "--emit-text", *stopFile_},
                             false);
      }
      case SceneKind::Drag:
      case SceneKind::HostMoving: {
        const Area a = kDragWindow;
        window_ = staticWindow(a);
        XSelectInput(d_, window_, ButtonPressMask | ButtonReleaseMask | Button1MotionMask);
        XSync(d_, False);
        return a;
      }
      case SceneKind::Video:
        staticWindow({120, 120, 420, 300});
        for (int i = 0; i < kVideoFrames; ++i) {
          frames_.push_back(upload(noiseFrame(kVideoArea.w, kVideoArea.h, i), kVideoArea.w, kVideoArea.h));
        }
        period_ = kVideoPeriod;
        showFrame();
        return Area{};
      case SceneKind::FullScreen:
        for (int i = 0; i < kFullScreenFrames; ++i) {
          frames_.push_back(upload(texturedScreen(kScreenWidth, kScreenHeight, i), kScreenWidth, kScreenHeight));
        }
        period_ = kFullScreenPeriod;
        showFrame();
        return Area{};
      case SceneKind::Idle:
        staticWindow({160, 140, 640, 420});
        staticWindow({900, 300, 720, 480});
        XSync(d_, False);
        return Area{};
    }
    return std::nullopt;
  }

  // Animates and answers the pointer until SIGTERM; input closing freezes the scene. In a
  // host-driven scene SIGUSR1 starts the scene's input, injected here until the freeze.
  void run(const Area& window) {
    bool frozen = false;
    int input = 0;
    auto due = Clock::now() + period_;
    std::optional<SceneInput> script;
    std::optional<InputAction> action;
    Clock::time_point actionDue{};
    while (stopRequested == 0) {
      if (inputRequested != 0 && !script && !frozen) {
        script.emplace(kind_, window);
        action = script->next();
        actionDue = Clock::now() + (action ? action->delay : Clock::duration::zero());
      }
      const bool animating = !frames_.empty() && !frozen;
      Clock::time_point wake = Clock::now() + std::chrono::milliseconds(200);
      if (animating) wake = std::min(wake, due);
      if (action) wake = std::min(wake, actionDue);
      // Events Xlib has already read wait in its queue, not on the connection.
      if (XEventsQueued(d_, QueuedAlready) > 0) wake = Clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      pollfd fds[2] = {{input, POLLIN, 0}, {ConnectionNumber(d_), POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left))) > 0 &&
          (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[64];
        if (::read(input, buffer, sizeof buffer) <= 0) {
          frozen = true;
          input = -1;  // poll ignores it from now on
          freeze();
          if (script) {
            action.reset();
            std::printf("stopped %d\n", injected_);
            std::fflush(stdout);
          }
        }
      }
      handleEvents();
      if (action && Clock::now() >= actionDue) {
        inject(*action);
        action = script->next();
        if (action) actionDue += action->delay;
      }
      if (animating && Clock::now() >= due) {
        showFrame();
        due += period_;
        // Behind by more than a frame (a busy machine): drop the backlog rather than burst.
        if (due < Clock::now()) due = Clock::now() + period_;
      }
    }
  }

  // Puts the pointer where the scene's input starts, without a button.
  void placePointer(const Area& window) {
    if (kind_ != SceneKind::HostMoving) return;
    const PointerMove at = SceneInput(kind_, window).start();
    XTestFakeMotionEvent(d_, DefaultScreen(d_), at.x, at.y, CurrentTime);
    XSync(d_, False);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Sends the action through the X server as input, and reports when it did so and where
  // its effect will show: "cause NANOSECONDS X Y W H" on the steady clock.
  void inject(const InputAction& action) {
    const auto at = Clock::now();
    if (action.key) {
      const KeyCode code = XKeysymToKeycode(d_, action.key->keysym);
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
    }
    if (action.pointer) {
      XTestFakeMotionEvent(d_, DefaultScreen(d_), action.pointer->x, action.pointer->y, CurrentTime);
      if (action.pointer->buttonDown != buttonDown_) {
        XTestFakeButtonEvent(d_, Button1, action.pointer->buttonDown ? True : False, CurrentTime);
        buttonDown_ = action.pointer->buttonDown;
      }
    }
    XFlush(d_);
    ++injected_;
    if (!action.probe) return;
    const Area& a = *action.probe;
    std::printf(
        "cause %lld %d %d %d %d\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()),
        a.x, a.y, a.w, a.h);
    std::fflush(stdout);
  }

  static std::string geometry(int columns, int rows, int x, int y) {
    return std::to_string(columns) + "x" + std::to_string(rows) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }

  Pixmap upload(const std::vector<uint32_t>& pixels, int w, int h) {
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    Pixmap p =
        XCreatePixmap(d_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
    XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pixels.data())), static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, 0);
    XPutImage(d_, p, gc_, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(d_, False);
    return p;
  }

  // A window painted by the server from a pixmap, so that moving or exposing it costs us nothing.
  Window staticWindow(const Area& a) {
    if (background_ == 0) background_ = upload(windowPicture(a.w, a.h), a.w, a.h);
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = background_;
    Window w = XCreateWindow(d_, root_, a.x, a.y, static_cast<unsigned>(a.w), static_cast<unsigned>(a.h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap, &attributes);
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }

  std::optional<Area> startTerminal(const std::vector<std::string>& args, bool focus) {
    std::vector<std::string> command = {"xterm"};
    command.insert(command.end(), args.begin(), args.end());
    auto started = testing::ChildProcess::start(command, {.environment = {{"DISPLAY", DisplayString(d_)}}});
    if (!started) {
      std::fprintf(stderr, "xterm: %s\n", started.error().message().c_str());
      return std::nullopt;
    }
    terminal_ = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto found = largestTopLevel()) {
        // No window manager: focus would otherwise follow the pointer.
        if (focus) XSetInputFocus(d_, found->first, RevertToPointerRoot, CurrentTime);
        XSync(d_, False);
        return found->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the xterm window never appeared\n");
    return std::nullopt;
  }

  std::optional<std::pair<Window, Area>> largestTopLevel() {
    Window root = root_;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<std::pair<Window, Area>> best;
    if (XQueryTree(d_, root_, &root, &parent, &children, &count) == 0) return best;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (a.width < 100 || a.height < 100) continue;
      if (!best || a.width * a.height > best->second.w * best->second.h) {
        best = std::make_pair(children[i], Area{a.x, a.y, a.width, a.height});
      }
    }
    if (children != nullptr) XFree(children);
    return best;
  }

  void showFrame() {
    const Pixmap p = frames_[static_cast<size_t>(next_++) % frames_.size()];
    if (kind_ == SceneKind::Video) {
      XCopyArea(d_, p, root_, gc_, 0, 0, kVideoArea.w, kVideoArea.h, kVideoArea.x, kVideoArea.y);
    } else {
      XCopyArea(d_, p, root_, gc_, 0, 0, kScreenWidth, kScreenHeight, 0, 0);
    }
    XFlush(d_);
  }

  void freeze() {
    if (!stopFile_) return;
    if (FILE* f = std::fopen(stopFile_->c_str(), "w")) std::fclose(f);
  }

  // Button 1 grabs the window where it was pressed; motion with it held moves the window.
  void handleEvents() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ButtonPress && e.xbutton.button == Button1) {
        grabX_ = e.xbutton.x;
        grabY_ = e.xbutton.y;
        dragging_ = true;
      } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
        dragging_ = false;
      } else if (e.type == MotionNotify && dragging_) {
        // Only the latest position matters.
        while (XCheckTypedWindowEvent(d_, window_, MotionNotify, &e)) {
        }
        XMoveWindow(d_, window_, e.xmotion.x_root - grabX_, e.xmotion.y_root - grabY_);
        XFlush(d_);
      }
    }
  }

  Display* d_;
  Window root_;
  GC gc_;
  SceneKind kind_ = SceneKind::Idle;
  std::vector<Pixmap> frames_;
  size_t next_ = 0;
  std::chrono::microseconds period_{0};
  Pixmap background_ = 0;
  Window window_ = 0;
  bool dragging_ = false;
  bool buttonDown_ = false;  // injected button 1
  int injected_ = 0;
  int grabX_ = 0;
  int grabY_ = 0;
  std::unique_ptr<testing::ChildProcess> terminal_;
  std::optional<std::string> stopFile_;
};

}  // namespace

int playScene(const std::string& scene, const std::string& display) {
  // Ends with the benchmark, even if it dies.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action {};
  action.sa_handler = onTerminate;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  struct sigaction start {};
  start.sa_handler = onStartInput;
  ::sigaction(SIGUSR1, &start, nullptr);

  const SceneScript* script = findScene(scene);
  if (script == nullptr) {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 1;
  }
  int status = 1;
  {
    Player player(d);
    if (auto area = player.setUp(script->kind)) {
      player.placePointer(*area);
      std::printf("ready %d %d %d %d\n", area->x, area->y, area->w, area->h);
      std::fflush(stdout);
      player.run(*area);
      status = 0;
    }
  }
  XCloseDisplay(d);
  return status;
}

}  // namespace wendlo::bench
