#include "app/startup_tasks.hpp"

#include <chrono>

#include "app/substitute_shell.hpp"
#include "core/text.hpp"
#include "engine/input/input_queue.hpp"

namespace wendlo::app {
namespace {

constexpr std::chrono::milliseconds kPinnedReconnectDelay{1500};
// How often the signal watcher looks whether it should end.
constexpr std::chrono::milliseconds kSignalPoll{200};

}  // namespace

Error StartupTasks::startInputWorker() {
  return tasks_.spawn([this] {
    engine::runInputWorker(engine::processInputQueue(),
                           [this](const engine::InputEvent& e) { return remote_.SendInput(e); });
  });
}

void StartupTasks::startHosting(const engine::AppConfig& snapshot, bool kiosk,
                                std::function<void(const std::string&)> onFailure) {
  if (trimSpace(snapshot.RelayURL).empty() && !snapshot.StartListeningOnOpen && !snapshot.StartWithWindows && !kiosk) {
    return;
  }
  Error started = tasks_.spawn([this, port = snapshot.ListenPort, onFailure] {
    if (Error e = remote_.StartListener(port)) onFailure("Could not start: " + e.message());
  });
  if (started) onFailure("Could not start: " + started.message());
}

void StartupTasks::reconnectPinned(const std::string& deviceID) {
  if (deviceID.empty()) return;
  // Like a failing reconnect, one that cannot start says nothing.
  (void)tasks_.spawn([this, deviceID] {
    if (quitting_.waitFor(kPinnedReconnectDelay)) return;
    (void)remote_.ConnectTrusted(deviceID);  // failures show as client status lines
  });
}

Error StartupTasks::watchTermination(std::function<void()> onSignal) {
  return tasks_.spawn([this, onSignal = std::move(onSignal)] {
    while (!quitting_.isClosed()) {
      if (SubstituteShell::waitForTerminationSignal(kSignalPoll)) {
        onSignal();
        return;
      }
    }
  });
}

void StartupTasks::stop() {
  quitting_.close();
  engine::processInputQueue().close();
  tasks_.joinAll();
}

}  // namespace wendlo::app
