#pragma once
// The input of the typing and dragging scenes as a script of timed actions, each with the
// screen area where its effect shows. The client-driven scenes send it through the system
// under test; the host-driven ones have the scene player inject it on the host with XTest,
// so both kinds type the same letters and move the same window the same way.

#include <chrono>
#include <cstdint>
#include <optional>

#include "compare/latency.hpp"
#include "compare/scenes.hpp"

namespace wendlo::bench {

// One key in both systems' terms and in X's.
struct KeyStroke {
  int64_t virtualKey = 0;  // Wendlo's InputEvent code (Windows virtual-key)
  uint32_t keysym = 0;     // RFB's and X's keysym
};

struct PointerMove {
  int x = 0;
  int y = 0;
  bool buttonDown = false;  // button 1 held; a change is a press or release at (x, y)
};

struct InputAction {
  Clock::duration delay{};         // after the previous action was due
  std::optional<Area> probe{};     // where the action's effect shows, when it shows
  std::optional<KeyStroke> key{};  // pressed and released
  std::optional<PointerMove> pointer{};
};

class SceneInput {
 public:
  // window: the scene's main window, as the scene player reports it.
  SceneInput(SceneKind kind, const Area& window);

  // Where the pointer rests before the scene starts.
  PointerMove start() const;
  // The next action; none when the scene's input is over (typing fills its window once).
  std::optional<InputAction> next();

 private:
  std::optional<InputAction> nextKey();
  InputAction nextDragStep();

  SceneKind kind_;
  Area window_;
  int typed_ = 0;
  // Dragging: the window's left edge and the pointer, which holds it at its centre.
  enum class DragPhase { FirstPress, Press, Step };
  DragPhase phase_ = DragPhase::FirstPress;
  int left_ = 0;
  int px_ = 0;
  int py_ = 0;
  int dir_ = 1;
};

}  // namespace wendlo::bench
