#pragma once
// InputEvent: one remote input event in the normalised kInputSpace × kInputSpace space, and its JSON form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engine/session/json_fields.hpp"

namespace wendlo::engine {

// The normalised space of every position on the wire: 10000 units per axis.
inline constexpr int64_t kInputSpace = 10000;

// InputEvent kinds.
inline constexpr std::string_view kMoveInput = "move";
inline constexpr std::string_view kButtonInput = "button";
inline constexpr std::string_view kKeyInput = "key";
inline constexpr std::string_view kWheelInput = "wheel";

struct InputEvent {
  std::string Kind;  // kMoveInput, kButtonInput, kKeyInput or kWheelInput
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Button = 0;  // 1 left, 2 right, 3 other
  bool Down = false;
  int64_t Key = 0;    // Windows virtual-key code
  int64_t Delta = 0;  // vertical wheel amount, 120 per step

  bool operator==(const InputEvent&) const = default;
};

// Compact JSON: "kind" always, every other member only when nonzero or true.
std::string encodeInputEvent(const InputEvent& event);

// Missing members decode as zero; see json_fields.hpp for the decoding rules.
Error decodeInputEvent(std::span<const uint8_t> json, InputEvent& event);

// The event's members for a decoder that meets it nested inside another object.
json::Fields inputEventFields(InputEvent& event);

}  // namespace wendlo::engine
