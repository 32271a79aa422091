#include "compare/scene_driver.hpp"

#include <thread>

#include "compare/scene_input.hpp"

namespace wendlo::bench {

Error SceneDriver::prepare(SystemUnderTest& system) {
  if (!sendsInput()) return {};
  const PointerMove at = SceneInput(scene_.kind, window_).start();
  return system.pointer(at.x, at.y, at.buttonDown);
}

Error SceneDriver::run(SystemUnderTest& system, Clock::time_point end) {
  Error failed;
  if (sendsInput()) {
    SceneInput input(scene_.kind, window_);
    auto due = Clock::now();
    while (auto action = input.next()) {
      due += action->delay;
      std::this_thread::sleep_until(due);
      if (Clock::now() >= end) break;
      if (action->probe) system.expectChange(*action->probe);
      if (action->key) {
        failed = system.key(*action->key, true);
        if (!failed) failed = system.key(*action->key, false);
      }
      if (action->pointer) failed = system.pointer(action->pointer->x, action->pointer->y, action->pointer->buttonDown);
      if (failed) break;
    }
  }
  std::this_thread::sleep_until(end);
  return failed;
}

}  // namespace wendlo::bench
