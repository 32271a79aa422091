#pragma once
// Process-wide state shared by input injection (writer) and the host frame loop (reader).
// Every function is safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/signal.hpp"

namespace wendlo::engine {

// One-slot wake-up: injection raises it after an event, the frame loop consumes it.
WakeSlot& inputKick();

// Mouse buttons held on the host: bit 0 left, bit 1 right, bit 2 other.
std::atomic<uint32_t>& heldButtons();

// The last remote pointer position in the normalised space; stored only when both are >= 0.
void notePointer(int64_t x, int64_t y);
// (0, 0) until the first note.
std::pair<int64_t, int64_t> pointerNote();

}  // namespace wendlo::engine
