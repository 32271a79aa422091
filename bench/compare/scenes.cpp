#include "compare/scenes.hpp"

namespace wendlo::bench {

const std::vector<SceneScript>& allScenes() {
  static const std::vector<SceneScript> scenes = {
      {SceneKind::Typing, "typing", "one key every 50 ms into an xterm running cat, sent by the client", 0, true},
      {SceneKind::Scroll, "scroll", "an xterm filled with text by the scene itself, one line every 33 ms", 0, false},
      {SceneKind::Drag, "drag",
       "a 480x320 window dragged across the screen and back by the client, a 24-pixel step every 18 ms", 0, true},
      {SceneKind::Video, "video", "a 640x360 region of changing noise at 30 frames/s", 0, false},
      {SceneKind::FullScreen, "fullscreen", "a different textured full screen every frame at 60 frames/s", 0, false},
      {SceneKind::Idle, "idle", "a still desktop for 10 s", 10, false},
      {SceneKind::HostTyping, "host-typing",
       "the typing scene's keys injected on the host by the scene player, not sent by the client", 0, true, true},
      {SceneKind::HostMoving, "host-moving",
       "the drag scene's window moved on the host by the scene player's injected pointer, not by the client", 0, true,
       true},
  };
  return scenes;
}

const SceneScript* findScene(std::string_view name) {
  for (const SceneScript& s : allScenes()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace wendlo::bench
