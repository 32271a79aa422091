#pragma once
// The client's part of a scene: the scene's input (SceneInput) sent through the system under
// test, with a latency probe opened for each action whose effect shows in a known area.
// Host-driven scenes send nothing from the client.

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
  bool sendsInput() const { return scene_.measuresLatency && !scene_.hostDriven; }

  const SceneScript& scene_;
  Area window_;
};

}  // namespace wendlo::bench
