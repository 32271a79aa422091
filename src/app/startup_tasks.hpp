#pragma once
// The desktop program's own background work beside the engine's: the input worker (it drains
// the process's input queue into the engine), hosting started at launch, the pinned host's
// reconnection after 1.5 s, and the wait for a termination signal.
//
// Threading: belongs to the main routine's thread; the tasks call the engine, whose
// operations may be called from any thread.

#include <functional>
#include <string>

#include "core/signal.hpp"
#include "core/task_group.hpp"
#include "engine/config/config_json.hpp"
#include "engine/engine.hpp"

namespace wendlo::app {

class StartupTasks {
 public:
  explicit StartupTasks(engine::RemoteEngine& remote) : remote_(remote) {}
  ~StartupTasks() { stop(); }
  StartupTasks(const StartupTasks&) = delete;
  StartupTasks& operator=(const StartupTasks&) = delete;

  // Starts draining the process's input queue into the engine.
  Error startInputWorker();
  // Starts hosting in the background when the configuration or kiosk mode asks for it;
  // onFailure gets the text the host status line then shows.
  void startHosting(const engine::AppConfig& snapshot, bool kiosk, std::function<void(const std::string&)> onFailure);
  // Reconnects to the pinned host after 1.5 s, silently (when one is pinned).
  void reconnectPinned(const std::string& deviceID);
  // Calls onSignal once SIGINT or SIGTERM arrives (blocked in every thread since start-up).
  Error watchTermination(std::function<void()> onSignal);

  // Closes the input queue (what is queued is still delivered) and waits for every task.
  // Safe to repeat.
  void stop();

 private:
  engine::RemoteEngine& remote_;
  Signal quitting_;
  TaskGroup tasks_;
};

}  // namespace wendlo::app
