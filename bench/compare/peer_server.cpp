#include "compare/peer_server.hpp"

#include <chrono>

namespace wendlo::bench {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kExitWait = std::chrono::milliseconds(500);
constexpr auto kLogDrain = std::chrono::milliseconds(200);
// The server's log line once its socket listens.
constexpr const char* kListening = "Listening for VNC connections";

}  // namespace

Result<std::unique_ptr<testing::ChildProcess>> startPeerServer(const std::string& display, int port,
                                                               const std::vector<std::string>& commandPrefix,
                                                               const std::string& listenAddress) {
  std::vector<std::string> args = commandPrefix;
  const std::string address = listenAddress.empty() ? "127.0.0.1" : listenAddress;
  args.insert(args.end(), {"X0tigervnc", "-display", display, "-rfbport", std::to_string(port), "-SecurityTypes",
                           "None", "-interface", address});
  auto server = testing::ChildProcess::start(args);
  if (!server) return Error::wrap("peer server: ", server.error());
  auto ready =
      (*server)->waitForLine([](const std::string& line) { return line.find(kListening) != std::string::npos; }, 0,
                             std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
  if (!ready) {
    const bool exited = (*server)->waitExit(kExitWait).has_value();
    (*server)->readToEnd(kLogDrain);
    return Error(std::string(exited ? "peer server exited" : "peer server did not start listening") + ": " +
                 (*server)->output());
  }
  return std::move(*server);
}

}  // namespace wendlo::bench
