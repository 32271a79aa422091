#include "engine/input/input_signals.hpp"

#include <mutex>

namespace wendlo::engine {
namespace {

struct PointerNote {
  std::mutex mu;  // guards x and y; a leaf lock
  int64_t x = 0;
  int64_t y = 0;
};

PointerNote& pointer() {
  static PointerNote note;
  return note;
}

}  // namespace

WakeSlot& inputKick() {
  static WakeSlot slot;
  return slot;
}

std::atomic<uint32_t>& heldButtons() {
  static std::atomic<uint32_t> buttons{0};
  return buttons;
}

void notePointer(int64_t x, int64_t y) {
  if (x < 0 || y < 0) return;
  auto& note = pointer();
  std::lock_guard lock(note.mu);
  note.x = x;
  note.y = y;
}

std::pair<int64_t, int64_t> pointerNote() {
  auto& note = pointer();
  std::lock_guard lock(note.mu);
  return {note.x, note.y};
}

}  // namespace wendlo::engine
