#pragma once
// The shell of a program without a window (wendlo without a display, wendlo-cli): keeps
// what the window would show, reports alerts on standard error, and runs an "event loop"
// that waits for SIGINT or SIGTERM.

#include <chrono>
#include <string>

#include "engine/engine.hpp"
#include "shell/shell_state.hpp"

namespace wendlo::app {

class SubstituteShell {
 public:
  SubstituteShell();

  // Callbacks that only store state and return at once.
  engine::EngineCallbacks callbacks() { return state_.callbacks({}); }
  // The host status text, set directly when auto-listen fails.
  void setHostStatus(const std::string& text) { state_.setHostStatus(text); }
  shell::ShellState::Texts texts() const { return state_.texts(); }

  static void alert(const std::string& title, const std::string& text);

  // Must run before any thread starts so that every thread inherits the blocked signals.
  static void blockTerminationSignals();
  // Returns when SIGINT or SIGTERM arrives.
  static void runEventLoop();
  // Returns true when SIGINT or SIGTERM arrived within the time-out.
  static bool waitForTerminationSignal(std::chrono::milliseconds timeout);

 private:
  shell::ShellState state_;
};

}  // namespace wendlo::app
