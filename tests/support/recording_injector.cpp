#include "support/recording_injector.hpp"

#include <cassert>
#include <utility>

namespace wendlo::testing {

void RecordingInjector::setDisplay(platform::DisplaySize bounds, platform::DisplaySize pixels) {
  std::lock_guard lock(mu_);
  bounds_ = bounds;
  pixels_ = pixels;
}

std::vector<PostedEvent> RecordingInjector::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

size_t RecordingInjector::count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

PostedEvent RecordingInjector::last() const {
  std::lock_guard lock(mu_);
  assert(!events_.empty());
  return events_.back();
}

void RecordingInjector::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

platform::DisplaySize RecordingInjector::displayBounds() {
  std::lock_guard lock(mu_);
  return bounds_;
}

platform::DisplaySize RecordingInjector::displayPixels() {
  std::lock_guard lock(mu_);
  return pixels_;
}

void RecordingInjector::postMouse(platform::MouseEventType type, platform::EventPoint at, platform::MouseButton button,
                                  uint64_t flags) {
  record({.kind = PostedEvent::Kind::Mouse, .type = type, .at = at, .button = button, .flags = flags});
}

void RecordingInjector::postScroll(int32_t lines, uint64_t flags) {
  record({.kind = PostedEvent::Kind::Scroll, .lines = lines, .flags = flags});
}

void RecordingInjector::postKey(uint16_t macKeyCode, bool down, uint64_t flags) {
  record({.kind = PostedEvent::Kind::Key, .key = macKeyCode, .down = down, .flags = flags});
}

void RecordingInjector::record(PostedEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

}  // namespace wendlo::testing
