#pragma once
// Counters of the screen payloads the controller side of this process has received, for
// diagnostics (wendlo-cli --stats, benchmarks). They only grow.
//
// Threading: counted on the controller's receive task, read from any thread.

#include <cstdint>

#include "engine/session/wire.hpp"

namespace wendlo::engine {

struct ScreenStats {
  int64_t payloads = 0;    // "frame" and "tiles" messages
  int64_t fullFrames = 0;  // "frame" messages
  int64_t tiles = 0;       // rectangles in "tiles" messages, strips included
  int64_t tileArea = 0;    // their pixels
  int64_t bytes = 0;       // screen bytes: JPEGs of full frames, whole tile payloads
};

// Counts one received message; other message types and unreadable tile payloads count nothing.
void countScreenMessage(const WireMessage& message);

// A consistent-enough snapshot: each counter is read atomically on its own.
ScreenStats readScreenStats();

}  // namespace wendlo::engine
