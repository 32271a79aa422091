/*
 * Starts the built relay binary and the Python peer script as child processes and wraps them in
 * small helpers for tests. RelayProcess::start puts the binary path first, waits up to 15 s for
 * the "listening on" log line and reads the bound port from it, so callers can pass port 0.
 * runPeer builds on startPeer, reading the peer's output until it ends or the timeout passes, then
 * collecting the exit code. Failures show up as failed expectations plus null or -1 results.
 */
#include "relay/relay_process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace wendlo::relay::testing {

using namespace std::chrono_literals;
using wendlo::testing::ChildOptions;
using wendlo::testing::ChildProcess;

std::unique_ptr<RelayProcess> RelayProcess::start(std::vector<std::string> args) {
  // The binary path goes first so ChildProcess runs it with the caller's flags as its arguments.
  args.insert(args.begin(), std::string(WENDLO_BINARY_DIR) + "/wendlo-relay");
  auto child = ChildProcess::start(args);
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (!child) return nullptr;
  auto relay = std::make_unique<RelayProcess>();
  relay->child_ = std::move(*child);
  // Startup is judged by the log alone: no "listening on" line within 15 s gives null and a failed
  // expectation showing the relay's output.
  auto line = relay->child_->waitForLine(
      [](const std::string& l) { return l.find("listening on ") != std::string::npos; }, 0, 15s);
  EXPECT_TRUE(line.has_value()) << relay->child_->output();
  if (!line) return nullptr;
  std::smatch m;
  const std::regex portPattern(R"(listening on [^ ]+:(\d+) )");
  EXPECT_TRUE(std::regex_search(line->first, m, portPattern)) << line->first;
  relay->port_ = std::stoi(m[1]);
  return relay;
}

std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& args,
                                        const std::vector<std::pair<std::string, std::string>>& environment) {
  // The script runs under python3 from the source tree, with the caller's arguments after its
  // path.
  std::vector<std::string> all = {"/usr/bin/python3", std::string(WENDLO_SOURCE_DIR) + "/tests/relay/relay_peer.py"};
  all.insert(all.end(), args.begin(), args.end());
  ChildOptions options;
  options.environment = environment;
  auto child = ChildProcess::start(all, options);
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

PeerRun runPeer(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& environment, std::chrono::seconds timeout) {
  PeerRun run;
  auto child = startPeer(args, environment);
  if (!child) return run;
  run.output = child->readToEnd(timeout);
  // A peer that has not exited 5 s after its output ends counts as exit code -1.
  run.exitCode = child->waitExit(5s).value_or(-1);
  return run;
}

// Binding port 0 makes the kernel pick a free port, read back by getsockname; the socket is closed
// at once, so the port is only likely to stay free until the caller binds it.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace wendlo::relay::testing
