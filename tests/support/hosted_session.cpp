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

  engine::ConfigStoreOptions options;
  options.configDir = root + "/controller";
  options.keyStore = &s->keys_;
  options.hostName = [] { return std::string("bench"); };
  auto store = engine::NewConfigStore(options);
  if (!store) return store.error();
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
  const std::string address = net::joinHostPort(hosted.hostAddress, std::to_string(s->port_));
  if (Error e = s->controller_->Connect(address, host->code)) return e;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s->frames() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s->frames() == 0) return Error("no picture arrived");
  return s;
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
