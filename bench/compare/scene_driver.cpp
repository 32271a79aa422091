#include "compare/scene_driver.hpp"

#include <cctype>
#include <string_view>
#include <thread>

namespace wendlo::bench {
namespace {

// Letters only: every one leaves a visible glyph (a space would not change its cell).
constexpr std::string_view kTypedText = "thequickbrownfoxjumpsoverthelazydogpackmyboxwithfivedozenliquorjugs";
constexpr std::chrono::milliseconds kBetweenDrags{150};

}  // namespace

Error SceneDriver::prepare(SystemUnderTest& system) {
  switch (scene_.kind) {
    case SceneKind::Typing:
      return system.pointer(window_.x + window_.w / 2, window_.y + window_.h / 2, false);
    case SceneKind::Drag:
      return system.pointer(window_.x + window_.w / 2, window_.y + window_.h / 2, false);
    default:
      return {};
  }
}

Error SceneDriver::run(SystemUnderTest& system, Clock::time_point end) {
  Error e;
  if (scene_.kind == SceneKind::Typing) e = type(system, end);
  if (scene_.kind == SceneKind::Drag) e = drag(system, end);
  std::this_thread::sleep_until(end);
  return e;
}

Error SceneDriver::type(SystemUnderTest& system, Clock::time_point end) {
  const int cellW = window_.w / kTypingColumns;
  const int cellH = window_.h / kTypingRows;
  // The last row stays free: a full screen would scroll and move every cell.
  const int cells = kTypingColumns * (kTypingRows - 1);
  auto due = Clock::now();
  for (int i = 0; i < cells; ++i) {
    std::this_thread::sleep_until(due);
    if (Clock::now() >= end) break;
    const char c = kTypedText[static_cast<size_t>(i) % kTypedText.size()];
    const KeyStroke key{std::toupper(static_cast<unsigned char>(c)), static_cast<uint32_t>(c)};
    const Area cell{window_.x + (i % kTypingColumns) * cellW, window_.y + (i / kTypingColumns) * cellH, cellW, cellH};
    system.expectChange(cell.inset(1));
    if (Error e = system.key(key, true)) return e;
    if (Error e = system.key(key, false)) return e;
    due += kKeyPeriod;
  }
  return {};
}

Error SceneDriver::drag(SystemUnderTest& system, Clock::time_point end) {
  int left = window_.x;
  const int top = window_.y;
  // The grab point: the window's centre.
  int px = left + window_.w / 2;
  const int py = top + window_.h / 2;
  while (Clock::now() < end) {
    const int dir = left <= kDragLeftmost ? 1 : -1;
    if (Error e = system.pointer(px, py, true)) return e;
    auto due = Clock::now() + kDragPeriod;
    for (;;) {
      const int next = left + dir * kDragStep;
      if (next < kDragLeftmost || next > kDragRightmost) break;
      std::this_thread::sleep_until(due);
      if (Clock::now() >= end) break;
      due += kDragPeriod;
      // The strip of desktop the window newly covers.
      const Area strip =
          dir > 0 ? Area{left + window_.w, top, kDragStep, window_.h} : Area{next, top, kDragStep, window_.h};
      system.expectChange(strip.inset(4));
      px += dir * kDragStep;
      if (Error e = system.pointer(px, py, true)) return e;
      left = next;
    }
    if (Error e = system.pointer(px, py, false)) return e;
    std::this_thread::sleep_for(kBetweenDrags);
  }
  return {};
}

}  // namespace wendlo::bench
