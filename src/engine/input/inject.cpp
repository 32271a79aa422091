#include "engine/input/inject.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/input/key_map.hpp"

namespace wendlo::engine {
namespace {

using platform::MouseButton;
using platform::MouseEventType;

// The Quartz flag a Windows modifier code holds, or 0. Codes 93 and 224 count as
// Command although the key table posts nothing for them.
uint64_t modifierFlag(int64_t key) {
  switch (key) {
    case 16:
      return platform::kFlagShift;
    case 17:
      return platform::kFlagControl;
    case 18:
      return platform::kFlagAlternate;
    case 91:
    case 92:
    case 93:
    case 224:
      return platform::kFlagCommand;
    default:
      return 0;
  }
}

struct ButtonEvent {
  MouseEventType press;
  MouseEventType release;
  MouseButton button;
};

constexpr ButtonEvent kButtonEvents[] = {
    {MouseEventType::LeftDown, MouseEventType::LeftUp, MouseButton::Left},
    {MouseEventType::RightDown, MouseEventType::RightUp, MouseButton::Right},
    {MouseEventType::OtherDown, MouseEventType::OtherUp, MouseButton::Center},
};

// The macOS keys that hold each modifier flag; the first is posted when only the flag is held.
struct ModifierKeys {
  uint64_t flag;
  uint16_t keys[2];
};
constexpr ModifierKeys kModifierKeys[] = {
    {platform::kFlagShift, {56, 0}},
    {platform::kFlagControl, {59, 0}},
    {platform::kFlagAlternate, {58, 0}},
    {platform::kFlagCommand, {55, 54}},
};

bool isModifierKey(uint16_t key) {
  for (const auto& m : kModifierKeys) {
    if (key == m.keys[0] || (m.keys[1] != 0 && key == m.keys[1])) return true;
  }
  return false;
}

platform::EventPoint toPoints(const InputEvent& event, int64_t width, int64_t height, platform::DisplaySize size) {
  return {static_cast<double>(event.X) * size.width / static_cast<double>(width),
          static_cast<double>(event.Y) * size.height / static_cast<double>(height)};
}

}  // namespace

platform::DisplaySize screenEventSize(platform::Injector& injector) {
  platform::DisplaySize bounds = injector.displayBounds();
  if (bounds.width > 1 && bounds.height > 1) return bounds;
  return injector.displayPixels();
}

void RemoteInjector::applyRemoteInput(const InputEvent& event, int64_t width, int64_t height) {
  const platform::DisplaySize size = screenEventSize(out_);
  // Written so that a NaN size also counts as no display.
  if (!(size.width > 0 && size.height > 0)) return;

  if (event.Kind == kKeyInput) {
    applyKey(event);
  } else if (event.Kind == kMoveInput) {
    if (width < 1 || height < 1) return;
    notePointer(event.X, event.Y);
    const platform::EventPoint at = toPoints(event, width, height, size);
    MouseEventType type = MouseEventType::Moved;
    MouseButton button = MouseButton::Left;
    uint64_t flags = 0;
    {
      std::lock_guard lock(mu_);  // guards the carried state
      lastEventPoint_ = at;
      flags = eventFlags_;
      switch (dragButton_) {
        case 1:
          type = MouseEventType::LeftDragged;
          break;
        case 2:
          type = MouseEventType::RightDragged;
          button = MouseButton::Right;
          break;
        case 3:
          type = MouseEventType::OtherDragged;
          button = MouseButton::Center;
          break;
        default:
          break;
      }
    }
    out_.postMouse(type, at, button, flags);
    // Plain hovering does not change the picture enough to wake the frame loop.
    if (heldButtons().load() != 0) inputKick().set();
  } else if (event.Kind == kWheelInput) {
    int64_t lines = event.Delta / 40;
    if (lines == 0) lines = event.Delta > 0 ? 1 : (event.Delta < 0 ? -1 : 0);
    lines = std::clamp<int64_t>(lines, INT32_MIN, INT32_MAX);
    uint64_t flags = 0;
    {
      std::lock_guard lock(mu_);  // guards the carried state
      flags = eventFlags_;
    }
    out_.postScroll(static_cast<int32_t>(lines), flags);
    inputKick().set();
  } else if (event.Kind == kButtonInput) {
    const bool known = event.Button >= 1 && event.Button <= 3;
    if (known) {
      const uint32_t bit = 1u << (event.Button - 1);
      if (event.Down) {
        heldButtons().fetch_or(bit);
      } else {
        heldButtons().fetch_and(~bit);
      }
    }
    // (0, 0) means the event carries no position: it goes where the pointer last was.
    const bool positioned = width > 0 && height > 0 && !(event.X == 0 && event.Y == 0);
    if (positioned) notePointer(event.X, event.Y);
    if (!known) return;
    const ButtonEvent& kind = kButtonEvents[event.Button - 1];
    platform::EventPoint at;
    uint64_t flags = 0;
    {
      std::lock_guard lock(mu_);  // guards the carried state
      if (positioned) lastEventPoint_ = toPoints(event, width, height, size);
      // Any release ends the drag, even while another button is still held.
      dragButton_ = event.Down ? static_cast<int>(event.Button) : 0;
      const uint32_t bit = 1u << (event.Button - 1);
      downButtons_ = event.Down ? (downButtons_ | bit) : (downButtons_ & ~bit);
      at = lastEventPoint_;
      flags = eventFlags_;
    }
    out_.postMouse(event.Down ? kind.press : kind.release, at, kind.button, flags);
    inputKick().set();
  }
}

void RemoteInjector::applyKey(const InputEvent& event) {
  const auto& table = vkToMacKey();
  auto it = table.find(event.Key);
  uint64_t flags = 0;
  {
    std::lock_guard lock(mu_);  // guards the carried state
    // Flags change before the lookup: codes without a key still hold their modifier.
    if (uint64_t flag = modifierFlag(event.Key); flag != 0) {
      eventFlags_ = event.Down ? (eventFlags_ | flag) : (eventFlags_ & ~flag);
    }
    if (it == table.end()) return;
    if (event.Down) {
      downKeys_.insert(it->second);
    } else {
      downKeys_.erase(it->second);
    }
    flags = eventFlags_;
  }
  out_.postKey(it->second, event.Down, flags);
  inputKick().set();
}

void RemoteInjector::releaseHeld() {
  std::vector<uint16_t> keys;
  uint32_t buttons = 0;
  platform::EventPoint at;
  {
    std::lock_guard lock(mu_);  // guards the carried state
    // Ordinary keys first, then the modifiers they may have been typed with.
    for (uint16_t key : downKeys_) {
      if (!isModifierKey(key)) keys.push_back(key);
    }
    for (const auto& m : kModifierKeys) {
      bool anyDown = false;
      for (uint16_t key : m.keys) {
        if (key != 0 && downKeys_.contains(key)) {
          keys.push_back(key);
          anyDown = true;
        }
      }
      // A flag held by a code without a key (93, 224) still needs its modifier released.
      if (!anyDown && (eventFlags_ & m.flag) != 0) keys.push_back(m.keys[0]);
    }
    buttons = downButtons_;
    at = lastEventPoint_;
    downKeys_.clear();
    downButtons_ = 0;
    eventFlags_ = 0;
    dragButton_ = 0;
  }
  heldButtons().fetch_and(~buttons);
  for (size_t i = 0; i < std::size(kButtonEvents); ++i) {
    if ((buttons & (1u << i)) != 0) out_.postMouse(kButtonEvents[i].release, at, kButtonEvents[i].button, 0);
  }
  for (uint16_t key : keys) out_.postKey(key, false, 0);
  if (buttons != 0 || !keys.empty()) inputKick().set();
}

uint64_t RemoteInjector::eventFlags() const {
  std::lock_guard lock(mu_);  // guards the carried state
  return eventFlags_;
}

int RemoteInjector::dragButton() const {
  std::lock_guard lock(mu_);  // guards the carried state
  return dragButton_;
}

platform::EventPoint RemoteInjector::lastEventPoint() const {
  std::lock_guard lock(mu_);  // guards the carried state
  return lastEventPoint_;
}

}  // namespace wendlo::engine
