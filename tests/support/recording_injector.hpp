#pragma once
// A platform::Injector that records what is posted instead of posting it, for tests of the
// injection logic. Safe to use from several threads; each post is recorded whole.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/injector.hpp"

namespace wendlo::testing {

// One posted event as the injector saw it; the fields of other kinds stay at their defaults.
struct PostedEvent {
  enum class Kind { Mouse, Scroll, Key } kind = Kind::Mouse;
  platform::MouseEventType type = platform::MouseEventType::Moved;
  platform::EventPoint at{};
  platform::MouseButton button = platform::MouseButton::Left;
  int32_t lines = 0;
  uint16_t key = 0;
  bool down = false;
  uint64_t flags = 0;
};

class RecordingInjector final : public platform::Injector {
 public:
  // What displayBounds and displayPixels answer; at first a 1440 × 900 point display of
  // 2880 × 1800 pixels.
  void setDisplay(platform::DisplaySize bounds, platform::DisplaySize pixels);

  // Everything posted since the start or the last clear, oldest first.
  std::vector<PostedEvent> events() const;
  size_t count() const;
  // The newest event; the test must know there is one.
  PostedEvent last() const;
  void clear();

  platform::DisplaySize displayBounds() override;
  platform::DisplaySize displayPixels() override;
  void postMouse(platform::MouseEventType type, platform::EventPoint at, platform::MouseButton button,
                 uint64_t flags) override;
  void postScroll(int32_t lines, uint64_t flags) override;
  void postKey(uint16_t macKeyCode, bool down, uint64_t flags) override;

 private:
  void record(PostedEvent event);

  mutable std::mutex mu_;  // guards every field below
  platform::DisplaySize bounds_{1440, 900};
  platform::DisplaySize pixels_{2880, 1800};
  std::vector<PostedEvent> events_;
};

}  // namespace wendlo::testing
