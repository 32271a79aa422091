#include "shell/shell_state.hpp"

#include <mutex>
#include <utility>

namespace wendlo::shell {

engine::EngineCallbacks ShellState::callbacks(std::function<void()> afterFrame) {
  engine::EngineCallbacks cb;
  cb.Status = [this](const std::string& kind, const std::string& message) {
    {
      std::unique_lock lock(mu_);  // guards texts_
      (kind == "host" ? texts_.hostStatus : texts_.clientStatus) = message;
    }
    markUiDirty();
  };
  cb.PairCode = [this](const std::string& code, engine::SystemTime) {
    {
      std::unique_lock lock(mu_);  // guards texts_
      texts_.pairCode = code;
    }
    markUiDirty();
  };
  cb.TrustedChanged = [this] { markUiDirty(); };
  cb.Frame = [this, afterFrame = std::move(afterFrame)](std::shared_ptr<const engine::RemoteFrame> frame) {
    {
      std::unique_lock lock(mu_);  // guards frame_ and damage_
      if (frame) damage_.add(frame_.get(), *frame);
      frame_ = std::move(frame);
    }
    frameDirty_.store(true);
    if (afterFrame) afterFrame();
  };
  cb.ClientConnection = [this](bool connected, const std::string& name) {
    {
      std::unique_lock lock(mu_);  // guards texts_, frame_ and damage_
      texts_.connected = connected ? name : "";
      if (!connected) {
        frame_.reset();
        damage_.addEverywhere();
      }
    }
    // The frame's flag first: the tick that the texts' flag asks for must find it.
    frameDirty_.store(true);
    markUiDirty();
  };
  return cb;
}

void ShellState::markUiDirty() {
  uiDirty_.store(true);
  if (uiRaised_) uiRaised_();
}

void ShellState::setHostStatus(const std::string& text) {
  {
    std::unique_lock lock(mu_);  // guards texts_
    texts_.hostStatus = text;
  }
  markUiDirty();
}

ShellState::Texts ShellState::texts() const {
  std::shared_lock lock(mu_);  // guards texts_
  return texts_;
}

std::string ShellState::connectedName() const {
  std::shared_lock lock(mu_);  // guards texts_
  return texts_.connected;
}

ShellState::FrameUpdate ShellState::takeFrame() {
  std::unique_lock lock(mu_);  // guards frame_ and damage_
  return {frame_, std::exchange(damage_, FrameDamage{})};
}

}  // namespace wendlo::shell
