#pragma once
// A `wendlo-cli host` child process on a given X display, with a private configuration,
// key store and home, and a controller RemoteEngine in this process paired with it by its
// pairing code. Benchmarks build their scene on the display and watch the controller's
// picture through onFrame.
//
// Threading: onFrame runs on an engine task; everything else belongs to the thread that
// called start.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/engine.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::testing {

// wendlo-cli beside the running executable in the build folder.
std::string cliPathBesideSelf();

struct HostedOptions {
  // Goes in front of the wendlo-cli command line, e.g. {"ip", "netns", "exec", "NAME"} to run
  // the host in another network namespace.
  std::vector<std::string> commandPrefix{};
  // Where the controller reaches the host.
  std::string hostAddress = "127.0.0.1";
  // Non-empty: the host also registers at this relay, and the controller pairs through it by
  // the host's device ID instead of its address.
  std::string relayURL{};
};

// The way the controller reaches the host.
enum class Route { direct, relay };

// A `wendlo-cli host` child process listening on a free port, with its configuration, key
// store and home under configRoot, and the pairing code it printed.
struct HostProcess {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string code;
  std::string deviceID;  // when registered at a relay
};

// Starts the host on `display` and waits up to 30 s for its pairing code and its listener.
Result<HostProcess> startHostProcess(const std::string& display, const std::string& configRoot,
                                     const HostedOptions& options = {});

class HostedSession {
 public:
  using FrameHandler = std::function<void(const engine::RemoteFrame&)>;

  // Starts the host on `display` on a free port, waits up to 30 s for its pairing code,
  // connects the controller with it and waits up to 30 s for the first picture. The
  // controller's tasks and socket belong to the calling thread's network namespace.
  static Result<std::unique_ptr<HostedSession>> start(const std::string& display, FrameHandler onFrame,
                                                      const HostedOptions& options = {});

  // Closes the controller, then ends the host (SIGTERM, SIGKILL after 10 s).
  ~HostedSession();
  HostedSession(const HostedSession&) = delete;
  HostedSession& operator=(const HostedSession&) = delete;

  engine::RemoteEngine& controller() { return *controller_; }
  ChildProcess& host() { return *host_; }
  int64_t frames() const { return frames_.load(); }
  // The port the host listens on.
  int port() const { return port_; }
  // The controller's latest picture (null before the first); set before onFrame runs.
  std::shared_ptr<const engine::RemoteFrame> lastFrame() const;
  // The controller's status lines so far ("kind: message"), to explain a lost session.
  std::vector<std::string> statusLog() const;
  // The host's device ID ("ZVK-…").
  const std::string& hostID() const { return hostID_; }
  // Ends the controller's session and connects again by trust, by the given route (the relay
  // route needs relayURL), once the host is ready for it; returns after the first picture.
  Error reconnect(Route route);

 private:
  explicit HostedSession(FrameHandler onFrame) : onFrame_(std::move(onFrame)) {}
  // Connects to target (an address, or the host's ID) and waits for a picture.
  Error connectAndWaitForPicture(const std::string& target, const std::string& code);

  FrameHandler onFrame_;
  std::atomic<int64_t> frames_{0};
  int port_ = 0;
  std::string address_;
  std::string hostID_;
  Route route_ = Route::direct;  // of the controller's current session
  mutable std::mutex frameMu_;   // guards lastFrame_ and statusLog_
  std::shared_ptr<const engine::RemoteFrame> lastFrame_;
  std::vector<std::string> statusLog_;
  TempFolder root_;
  MemoryKeyStore keys_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<engine::RemoteEngine> controller_;
};

}  // namespace wendlo::testing
