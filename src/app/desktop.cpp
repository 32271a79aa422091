#include "app/desktop.hpp"

#include <cstdio>
#include <memory>

#include "app/host_devices.hpp"
#include "app/startup_tasks.hpp"
#include "app/substitute_shell.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/relay/presence.hpp"
#include "engine/relay/relay_rules.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/instance_lock.hpp"
#include "platform/keystore.hpp"
#include "platform/window_system.hpp"
#include "shell/objc/appkit.hpp"
#include "shell/objc/mac_app.hpp"

namespace wendlo::app {
namespace {

// The configuration with its identity; the key store must outlive the store's creation only.
Result<std::shared_ptr<engine::ConfigStore>> openStore(const engine::RelayRules& relay) {
  auto folder = engine::configFolder("");
  if (!folder) return folder.error();
  std::unique_ptr<platform::KeyStore> keyStore = platform::makeKeyStore(*folder);
  engine::ConfigStoreOptions options;
  options.configDir = *folder;
  options.keyStore = keyStore.get();
  options.relay = relay;
  return engine::NewConfigStore(std::move(options));
}

// With a window: AppKit's event loop until the application terminates.
int runWithWindow(const Flags& flags) {
  using shell::objc::macAlert;
  if (Error e = shell::objc::initAppKit()) {
    macAlert("Wendlo could not start", e.message());
    return 0;
  }
  if (Error e = shell::objc::registerMacClasses()) {
    macAlert("Wendlo could not create its window", e.message());
    return 0;
  }
  const engine::RelayRules relay = engine::relayRulesOfThisBuild();
  auto store = openStore(relay);
  if (!store) {
    macAlert("Wendlo could not open its protected identity", store.error().message());
    return 0;
  }

  // Without a screen the program still controls other computers; hosting then shows nothing.
  // Declared before the engine, which uses the devices until it is gone.
  auto devices = HostDevices::open("");
  std::unique_ptr<engine::RemoteEngine> remote;
  std::unique_ptr<StartupTasks> tasks;
  shell::objc::macApp* shellApp = nullptr;
  // Runs once, from the will-terminate handler or after the event loop, whichever comes first:
  // the process may exit right after the handler.
  auto shutdown = [&] {
    shellApp->stopPresence();
    if (tasks) tasks->stop();
    if (!remote) return;
    shellApp->setEngine(nullptr);
    remote->Close();
    remote.reset();
  };

  shell::objc::macApp::Options options;
  options.store = *store;
  options.background = flags.background;
  options.kiosk = flags.kiosk;
  options.builtInRelay = relay.builtIn;
  options.makerAddress = WENDLO_MAKER_ADDRESS;
  options.willTerminate = shutdown;
  shell::objc::macApp app(std::move(options));
  shellApp = &app;
  auto created = engine::RemoteEngine::NewRemoteEngine(*store, app.callbacks(),
                                                       devices ? (*devices)->media() : engine::HostMedia{});
  if (!created) {
    macAlert("Wendlo could not start", created.error().message());
    return 0;
  }
  remote = std::move(*created);
  app.setEngine(remote.get());
  shell::objc::macApp::publish(&app);
  tasks = std::make_unique<StartupTasks>(*remote);
  if (Error e = tasks->startInputWorker()) {
    macAlert("Wendlo could not start", e.message());
    shutdown();
    return 0;
  }
  app.startPresence();
  if (Error e = app.buildWindow()) {
    macAlert("Wendlo could not open its window", e.message());
    shutdown();
    return 0;
  }
  tasks->startHosting((*store)->Snapshot(), flags.kiosk, [&app](const std::string& text) { app.setHostStatus(text); });
  tasks->reconnectPinned((*store)->PinnedHost());
  // Without the watcher the window's Quit still ends the program.
  (void)tasks->watchTermination([&app] { app.quitSoon(); });

  app.runEventLoop();
  shutdown();
  shell::objc::macApp::publish(nullptr);
  return 0;
}

// Without a window: hosts as configured until SIGINT or SIGTERM.
int runWindowless(const Flags& flags) {
  auto store = openStore(engine::relayRulesOfThisBuild());
  if (!store) {
    SubstituteShell::alert("Wendlo could not open its protected identity", store.error().message());
    return 0;
  }
  SubstituteShell shell;
  auto devices = HostDevices::open("");
  auto created = engine::RemoteEngine::NewRemoteEngine(*store, shell.callbacks(),
                                                       devices ? (*devices)->media() : engine::HostMedia{});
  if (!created) {
    SubstituteShell::alert("Wendlo could not start", created.error().message());
    return 0;
  }
  engine::RemoteEngine& remote = **created;
  StartupTasks tasks(remote);
  if (Error e = tasks.startInputWorker()) {
    SubstituteShell::alert("Wendlo could not start", e.message());
    remote.Close();
    return 0;
  }
  // Nothing shows the online set without a window, so an update needs no redraw.
  engine::PresencePoller presence(*store, nullptr);
  tasks.startHosting((*store)->Snapshot(), flags.kiosk,
                     [&shell](const std::string& text) { shell.setHostStatus(text); });
  tasks.reconnectPinned((*store)->PinnedHost());
  SubstituteShell::runEventLoop();
  tasks.stop();
  remote.Close();
  return 0;
}

}  // namespace

int runDesktop(const Flags& flags) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  SubstituteShell::blockTerminationSignals();

  auto lock = platform::acquireMacInstance();
  if (!lock) return 0;  // another copy runs: leave silently

  (void)platform::raiseDescriptorLimit();
  if (platform::windowSystemAvailable()) return runWithWindow(flags);
  // Started at login without a desktop: hosting is all that is wanted.
  if (!flags.background) std::fprintf(stderr, "wendlo: no display could be opened; running without a window\n");
  return runWindowless(flags);
}

}  // namespace wendlo::app
