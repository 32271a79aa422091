#include "compare/scene_input.hpp"

#include <cctype>
#include <string_view>

namespace wendlo::bench {
namespace {

// Letters only: every one leaves a visible glyph (a space would not change its cell).
constexpr std::string_view kTypedText = "thequickbrownfoxjumpsoverthelazydogpackmyboxwithfivedozenliquorjugs";
constexpr std::chrono::milliseconds kBetweenDrags{150};

}  // namespace

SceneInput::SceneInput(SceneKind kind, const Area& window)
    : kind_(kind), window_(window), left_(window.x), px_(window.x + window.w / 2), py_(window.y + window.h / 2) {}

PointerMove SceneInput::start() const { return {window_.x + window_.w / 2, window_.y + window_.h / 2, false}; }

std::optional<InputAction> SceneInput::next() {
  switch (kind_) {
    case SceneKind::Typing:
    case SceneKind::HostTyping:
      return nextKey();
    case SceneKind::Drag:
    case SceneKind::HostMoving:
      return nextDragStep();
    default:
      return std::nullopt;
  }
}

std::optional<InputAction> SceneInput::nextKey() {
  // The last row stays free: a full window would scroll and move every cell.
  if (typed_ >= kTypingColumns * (kTypingRows - 1)) return std::nullopt;
  const int cellW = window_.w / kTypingColumns;
  const int cellH = window_.h / kTypingRows;
  const int i = typed_++;
  const char c = kTypedText[static_cast<size_t>(i) % kTypedText.size()];
  const Area cell{window_.x + (i % kTypingColumns) * cellW, window_.y + (i / kTypingColumns) * cellH, cellW, cellH};
  return InputAction{.delay = i == 0 ? Clock::duration::zero() : Clock::duration(kKeyPeriod),
                     .probe = cell.inset(1),
                     .key = KeyStroke{std::toupper(static_cast<unsigned char>(c)), static_cast<uint32_t>(c)}};
}

// Press on the window, 24-pixel steps to the far side, release, pause, and back.
InputAction SceneInput::nextDragStep() {
  if (phase_ != DragPhase::Step) {
    const bool first = phase_ == DragPhase::FirstPress;
    phase_ = DragPhase::Step;
    dir_ = left_ <= kDragLeftmost ? 1 : -1;
    return {.delay = first ? Clock::duration::zero() : Clock::duration(kBetweenDrags),
            .pointer = PointerMove{px_, py_, true}};
  }
  const int next = left_ + dir_ * kDragStep;
  if (next < kDragLeftmost || next > kDragRightmost) {
    phase_ = DragPhase::Press;
    return {.pointer = PointerMove{px_, py_, false}};
  }
  // The strip of desktop the window newly covers.
  const Area strip =
      dir_ > 0 ? Area{left_ + window_.w, window_.y, kDragStep, window_.h} : Area{next, window_.y, kDragStep, window_.h};
  px_ += dir_ * kDragStep;
  left_ = next;
  return {.delay = kDragPeriod, .probe = strip.inset(4), .pointer = PointerMove{px_, py_, true}};
}

}  // namespace wendlo::bench
