#include "app/desktop.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "app/host_devices.hpp"
#include "app/substitute_shell.hpp"
#include "core/signal.hpp"
#include "core/task_group.hpp"
#include "core/text.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_queue.hpp"
#include "engine/relay/presence.hpp"
#include "engine/relay/relay_rules.hpp"
#include "platform/instance_lock.hpp"
#include "platform/keystore.hpp"

namespace wendlo::app {

int runDesktop(const Flags& flags) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  SubstituteShell::blockTerminationSignals();

  auto lock = platform::acquireMacInstance();
  if (!lock) return 0;  // another copy runs: leave silently

  auto folder = engine::configFolder("");
  if (!folder) {
    SubstituteShell::alert("Wendlo could not open its protected identity", folder.error().message());
    return 0;
  }
  std::unique_ptr<platform::KeyStore> keyStore = platform::makeKeyStore(*folder);
  engine::ConfigStoreOptions options;
  options.configDir = *folder;
  options.keyStore = keyStore.get();
  options.relay = engine::relayRulesOfThisBuild();
  auto store = engine::NewConfigStore(std::move(options));
  if (!store) {
    SubstituteShell::alert("Wendlo could not open its protected identity", store.error().message());
    return 0;
  }

  SubstituteShell shell(flags.background, flags.kiosk);
  HostDevices devices("");
  auto engine = engine::RemoteEngine::NewRemoteEngine(*store, shell.callbacks(), devices.media());
  if (!engine) {
    SubstituteShell::alert("Wendlo could not start", engine.error().message());
    return 0;
  }
  engine::RemoteEngine& remote = **engine;

  TaskGroup tasks;
  engine::inputQueue& queue = engine::processInputQueue();
  tasks.spawn([&] { engine::runInputWorker(queue, [&](const engine::InputEvent& e) { return remote.SendInput(e); }); });
  // Until the window exists nothing shows the online set, so an update needs no redraw.
  engine::PresencePoller presence(*store, nullptr);

  const engine::AppConfig snapshot = (*store)->Snapshot();
  if (!trimSpace(snapshot.RelayURL).empty() || snapshot.StartListeningOnOpen || snapshot.StartWithWindows ||
      flags.kiosk) {
    tasks.spawn([&, port = snapshot.ListenPort] {
      if (Error e = remote.StartListener(port)) shell.setHostStatus("Could not start: " + e.message());
    });
  }

  Signal quitting;
  if (std::string pinned = (*store)->PinnedHost(); !pinned.empty()) {
    tasks.spawn([&, pinned] {
      if (quitting.waitFor(std::chrono::milliseconds(1500))) return;
      (void)remote.ConnectTrusted(pinned);  // failures show as client status lines
    });
  }

  SubstituteShell::runEventLoop();

  quitting.close();
  queue.close();
  tasks.joinAll();
  remote.Close();
  return 0;
}

}  // namespace wendlo::app
