#pragma once
// The peer under comparison: TigerVNC's scraping server on an existing X display.
//
// Debian's `x0vncserver` is a wrapper script that starts the server `X0tigervnc` as its
// child and writes pid and log files under ~/.vnc; we start X0tigervnc itself (the same
// program, with the same defaults) so that the PID we stop is the server's.

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "support/child_process.hpp"

namespace wendlo::bench {

// Starts the server on `display` listening on listenAddress:port (empty: 127.0.0.1, never
// every interface: the server asks for no password), with security type None and
// otherwise the package's default settings. commandPrefix goes in front (e.g.
// {"ip","netns","exec","ns"}). Returns once the server listens, or an error with its
// output once it has died. The server logs a few lines per connection into the returned
// process's pipe: drain it (readToEnd with a short time-out) between runs of a long series.
Result<std::unique_ptr<testing::ChildProcess>> startPeerServer(const std::string& display, int port,
                                                               const std::vector<std::string>& commandPrefix,
                                                               const std::string& listenAddress);

// The peer's self-check, printed to standard output: checks the RFB parser on built
// messages, then starts the server on `display` on a free loopback port, connects an
// RfbClient with JPEG and then without (so Tight's zlib, palette and raw paths show),
// waits for the first full update, sends a key and a pointer move and confirms both
// reached the display, draws changing content (mixed regions, then the whole screen
// every frame) and checks that every byte the socket delivered falls into a whole message
// and that the kernel's count for the server's socket agrees. Draws in a window of its
// own, removed at the end.
Error checkRfbPeer(const std::string& display);

}  // namespace wendlo::bench
