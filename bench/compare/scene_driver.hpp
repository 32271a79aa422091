#pragma once
// The client's part of a scene: the input it sends through the system under test, and for
// each input the screen area where its effect must show (a latency probe).
//
// Typing: letters into the xterm, each probed on the cell where its character appears.
// Dragging: press on the window, 24-pixel steps to the far side, release, and back; each
// step probed on the strip of desktop the window newly covers.

#include "compare/latency.hpp"
#include "compare/scenes.hpp"
#include "compare/system.hpp"
#include "core/error.hpp"

namespace wendlo::bench {

class SceneDriver {
 public:
  // mainWindow: the area the scene player reported.
  SceneDriver(const SceneScript& scene, const Area& mainWindow) : scene_(scene), window_(mainWindow) {}

  // Puts the pointer where the scene starts, before measuring.
  Error prepare(SystemUnderTest& system);
  // Sends the scene's input until `end`; returns at `end` at the earliest.
  Error run(SystemUnderTest& system, Clock::time_point end);

 private:
  Error type(SystemUnderTest& system, Clock::time_point end);
  Error drag(SystemUnderTest& system, Clock::time_point end);

  const SceneScript& scene_;
  Area window_;
};

}  // namespace wendlo::bench
