#pragma once
// The scenes both systems are measured on: names, lengths and the screen geometry that the
// scene player (which draws them) and the scene driver (which sends the client's input and
// knows where its effect shows) share.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "compare/latency.hpp"

namespace wendlo::bench {

inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;

enum class SceneKind { Typing, Scroll, Drag, Video, FullScreen, Idle, HostTyping, HostMoving };

struct SceneScript {
  SceneKind kind;
  const char* name;         // on the command line and in the table
  const char* description;  // one line for the README
  int fixedSeconds;         // its own length, or 0 to follow --seconds
  bool measuresLatency;     // input changes the picture where the scene knows
  bool hostDriven = false;  // the scene player injects the input on the host, not the client
};

// Every scene, in table order.
const std::vector<SceneScript>& allScenes();
// The scene of that name, or null.
const SceneScript* findScene(std::string_view name);

// (a) typing: an xterm running cat with its cursor hidden, so that a key changes exactly
// the cell where its character appears; no internal border, so cells tile the window.
inline constexpr int kTypingColumns = 80;
inline constexpr int kTypingRows = 24;
inline constexpr int kTypingLeft = 400;
inline constexpr int kTypingTop = 260;
inline constexpr std::chrono::milliseconds kKeyPeriod{50};

// (b) scrolling: a large xterm that the scene itself fills with text, one line at a time.
inline constexpr std::chrono::milliseconds kScrollLinePeriod{33};

// (c) dragging: a textured window that follows the pointer while button 1 is held; the
// client drags it across the screen and back in steps.
inline constexpr Area kDragWindow{100, 380, 480, 320};
inline constexpr int kDragStep = 24;
inline constexpr std::chrono::milliseconds kDragPeriod{18};
inline constexpr int kDragLeftmost = 100;
inline constexpr int kDragRightmost = kScreenWidth - 100 - kDragWindow.w;

// (f) and (g): the same typing and the same dragged window, with the input injected on the
// host by the scene player (XTest), which notes when it sent each event: the changes that
// other programs draw, timed from their cause.

// (d) video: a 640 × 360 region of changing noise at 30 frames per second.
inline constexpr Area kVideoArea{640, 360, 640, 360};
inline constexpr int kVideoFrames = 30;
inline constexpr std::chrono::microseconds kVideoPeriod{33'333};

// (e) full screen: a different textured screen every frame at 60 frames per second.
inline constexpr int kFullScreenFrames = 8;
inline constexpr std::chrono::microseconds kFullScreenPeriod{16'667};

}  // namespace wendlo::bench
