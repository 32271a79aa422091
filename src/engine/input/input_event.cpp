#include "engine/input/input_event.hpp"

namespace wendlo::engine {

std::string encodeInputEvent(const InputEvent& event) {
  json::ObjectWriter out;
  out.text("kind", event.Kind);
  if (event.X != 0) out.integer("x", event.X);
  if (event.Y != 0) out.integer("y", event.Y);
  if (event.Button != 0) out.integer("button", event.Button);
  if (event.Down) out.boolean("down", true);
  if (event.Key != 0) out.integer("key", event.Key);
  if (event.Delta != 0) out.integer("delta", event.Delta);
  return std::move(out).finish();
}

json::Fields inputEventFields(InputEvent& event) {
  return {
      {"kind", &event.Kind}, {"x", &event.X},     {"y", &event.Y},         {"button", &event.Button},
      {"down", &event.Down}, {"key", &event.Key}, {"delta", &event.Delta},
  };
}

Error decodeInputEvent(std::span<const uint8_t> json, InputEvent& event) {
  return json::decodeObject(json, inputEventFields(event));
}

}  // namespace wendlo::engine
