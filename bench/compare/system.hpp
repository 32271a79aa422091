#pragma once
// What the benchmark needs of a system under test (Wendlo, or the peer VNC server with our
// RFB client): send input, count what arrives, time when an expected change arrives.
//
// Threading: the input and probe calls come from the benchmark's driving thread while the
// system's own receive task counts arrivals; implementations make that safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compare/latency.hpp"
#include "compare/scene_input.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace wendlo::bench {

// Picture data that reached the client so far; only grows.
struct Received {
  int64_t updates = 0;  // picture messages: Wendlo screen payloads, RFB FramebufferUpdates
  double screens = 0;   // pixels received divided by the picture's pixels
};

class SystemUnderTest {
 public:
  virtual ~SystemUnderTest() = default;

  virtual Error key(const KeyStroke& key, bool down) = 0;
  // Moves the pointer to (x, y) in screen pixels with button 1 held or not; a change of the
  // button is a press or release there.
  virtual Error pointer(int x, int y, bool buttonDown) = 0;

  // Starts one latency sample: a change in `area` (screen pixels) is expected from input
  // sent right after this call.
  virtual void expectChange(const Area& area) = 0;
  virtual LatencyRecorder& latency() = 0;

  // Host-driven scenes: the latency of each cause, from the picture data that arrived after
  // it. A cause whose change never arrived counts as missed.
  virtual Result<LatencySummary> causedLatency(const std::vector<Cause>& causes) const = 0;

  virtual Received received() const = 0;
  // When the last picture data arrived (the epoch when none has).
  virtual std::chrono::steady_clock::time_point lastArrival() const = 0;

  virtual pid_t hostPid() const = 0;
  virtual int hostPort() const = 0;
  // The client's error once it stopped working; empty while it runs.
  virtual Error failure() const = 0;

  // PSNR of the client's picture against `screen` (0xXXRRGGBB pixels, width × height), when
  // the client has a decoded picture at all.
  virtual std::optional<double> pictureQuality(const uint32_t* screen, int width, int height) const = 0;
};

}  // namespace wendlo::bench
