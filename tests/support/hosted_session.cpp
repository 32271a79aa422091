#include "support/hosted_session.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "engine/config/config_store.hpp"
#include "net/address.hpp"

namespace wendlo::testing {

std::string cliPathBesideSelf() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "wendlo-cli";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "wendlo-cli";
}

Result<HostProcess> startHostProcess(const std::string& display, const std::string& configRoot,
                                     const HostedOptions& options) {
  HostProcess host;
  auto port = freePort();
  if (!port) return port.error();
  host.port = *port;
  std::vector<std::string> command = options.commandPrefix;
  for (std::string arg : {cliPathBesideSelf(), std::string("--config-dir"), configRoot + "/host", std::string("host"),
                          std::string("--port"), std::to_string(*port)}) {
    command.push_back(std::move(arg));
  }
  if (!options.relayURL.empty()) command.insert(command.end(), {"--relay", options.relayURL});
  auto started = ChildProcess::start(command, {.environment = {{"ZVK_KEY_STORE", "file"},
                                                               {"XDG_CONFIG_HOME", configRoot + "/xdg-config"},
                                                               {"XDG_CACHE_HOME", configRoot + "/xdg-cache"},
                                                               {"HOME", configRoot + "/home"},
                                                               {"DISPLAY", display},
                                                               {"ZVK_RELAY_URL", ""}}});
  if (!started) return Error("wendlo-cli: " + started.error().message());
  host.process = std::move(*started);
  auto code = host.process->waitForLine([](const std::string& l) { return l.rfind("code: ", 0) == 0; }, 0,
                                        std::chrono::seconds(30));
  if (!code) return Error("the host printed no pairing code: " + host.process->output());
  host.code = code->first.substr(6);
  if (!options.relayURL.empty()) {
    const std::string ready = "host: Ready on the Internet • ID ";
    auto line = host.process->waitForLine([&](const std::string& l) { return l.rfind(ready, 0) == 0; }, 0,
                                          std::chrono::seconds(30));
    if (!line) return Error("the host did not register at the relay: " + host.process->output());
    host.deviceID = line->first.substr(ready.size(), 22);
  }
  // The code comes first; the listener's status line once it listens.
  auto listening = host.process->waitForLine([](const std::string& l) { return l.rfind("host: ", 0) == 0; }, 0,
                                             std::chrono::seconds(30));
  if (!listening) return Error("the host never reported its listener: " + host.process->output());
  return host;
}

Result<std::unique_ptr<HostedSession>> HostedSession::start(const std::string& display, FrameHandler onFrame,
                                                            const HostedOptions& hosted) {
  std::unique_ptr<HostedSession> s(new HostedSession(std::move(onFrame)));
  const std::string root = s->root_.path();
  auto host = startHostProcess(display, root, hosted);
  if (!host) return host.error();
  s->port_ = host->port;
  s->host_ = std::move(host->process);
  s->hostID_ = host->deviceID;

  engine::ConfigStoreOptions options;
  options.configDir = root + "/controller";
  options.keyStore = &s->keys_;
  options.hostName = [] { return std::string("bench"); };
  auto store = engine::NewConfigStore(options);
  if (!store) return store.error();
  if (Error e = (*store)->SetRelayURL(hosted.relayURL)) return e;
  engine::EngineCallbacks callbacks;
  // The session lives on the heap, so `self` stays valid until the controller is closed.
  HostedSession* self = s.get();
  callbacks.Status = [self](const std::string& kind, const std::string& message) {
    std::lock_guard lock(self->frameMu_);
    self->statusLog_.push_back(kind + ": " + message);
  };
  callbacks.Frame = [self](std::shared_ptr<const engine::RemoteFrame> f) {
    {
      std::lock_guard lock(self->frameMu_);
      self->lastFrame_ = f;
    }
    self->frames_.fetch_add(1);
    if (self->onFrame_) self->onFrame_(*f);
  };
  auto made = engine::RemoteEngine::NewRemoteEngine(*store, callbacks);
  if (!made) return made.error();
  s->controller_ = std::move(*made);
  s->address_ = net::joinHostPort(hosted.hostAddress, std::to_string(s->port_));
  s->route_ = hosted.relayURL.empty() ? Route::direct : Route::relay;
  const std::string target = s->route_ == Route::direct ? s->address_ : s->hostID_;
  if (Error e = s->connectAndWaitForPicture(target, host->code)) return e;
  return s;
}

Error HostedSession::connectAndWaitForPicture(const std::string& target, const std::string& code) {
  const int64_t before = frames();
  if (Error e = controller_->Connect(target, code)) return e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (frames() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (frames() == before) return Error("no picture arrived");
  return {};
}

Error HostedSession::reconnect(Route route) {
  if (route == Route::relay && hostID_.empty()) return Error("the host is not registered at a relay");
  const size_t mark = host_->lines().size();
  controller_->DisconnectClient();
  // After a relayed session the host registers again before a relayed controller can reach it.
  if (route == Route::relay && route_ == Route::relay) {
    const std::string waiting = "host: Ready on the Internet • ID " + hostID_ + " • waiting";
    if (!host_->waitForLine([&](const std::string& l) { return l.rfind(waiting, 0) == 0; }, mark,
                            std::chrono::seconds(30))) {
      return Error("the host did not register again: " + host_->output());
    }
  }
  route_ = route;
  return connectAndWaitForPicture(route == Route::relay ? hostID_ : address_, "");
}

std::shared_ptr<const engine::RemoteFrame> HostedSession::lastFrame() const {
  std::lock_guard lock(frameMu_);
  return lastFrame_;
}

std::vector<std::string> HostedSession::statusLog() const {
  std::lock_guard lock(frameMu_);
  return statusLog_;
}

HostedSession::~HostedSession() {
  controller_.reset();
  if (host_) host_->terminate(std::chrono::seconds(10));
}

}  // namespace wendlo::testing
