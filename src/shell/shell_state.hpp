#pragma once
// What the engine's tasks hand to the window: the texts to show and the latest remote frame
// under one lock, and two flags that the window's tick consumes. The engine's callbacks only
// store here and return at once; they never block and never call back into the engine.
//
// Threading: every operation may be called from any thread. mu is a leaf lock.

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/engine.hpp"
#include "shell/frame_damage.hpp"

namespace wendlo::shell {

class ShellState {
 public:
  struct Texts {
    std::string hostStatus;
    std::string clientStatus;
    std::string pairCode;
    std::string connected;  // display name of the computer this one controls; empty when none
  };

  // uiRaised runs on the raising thread each time the texts' flag is raised (the window asks
  // for its tick from there); it may be empty.
  explicit ShellState(Texts initial, std::function<void()> uiRaised = {})
      : texts_(std::move(initial)), uiRaised_(std::move(uiRaised)) {}
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  // The five callbacks. afterFrame runs on the reporting task after a frame was stored
  // (the window asks its screen view to redraw from there); it may be empty.
  engine::EngineCallbacks callbacks(std::function<void()> afterFrame);

  // Sets the host status text directly (a failed automatic start of hosting).
  void setHostStatus(const std::string& text);

  Texts texts() const;
  std::string connectedName() const;
  // The latest frame and what of it changed since the last take.
  struct FrameUpdate {
    std::shared_ptr<const engine::RemoteFrame> frame;
    FrameDamage damage;
  };
  FrameUpdate takeFrame();

  void markUiDirty();
  // Clears the flag and answers whether it was raised: a change that arrives while the
  // caller works raises it again, so nothing is lost and nothing shown twice.
  bool takeUiDirty() { return uiDirty_.exchange(false); }
  bool takeFrameDirty() { return frameDirty_.exchange(false); }

 private:
  mutable std::shared_mutex mu_;  // guards texts_, frame_ and damage_
  Texts texts_;
  std::shared_ptr<const engine::RemoteFrame> frame_;
  FrameDamage damage_;
  const std::function<void()> uiRaised_;
  std::atomic<bool> uiDirty_{false};
  std::atomic<bool> frameDirty_{false};
};

}  // namespace wendlo::shell
