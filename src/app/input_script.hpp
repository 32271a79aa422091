#pragma once
// Scripted input for wendlo-cli connect --input: one InputEvent JSON object per line, with an
// optional "delayMs" member (how long to wait before the event). Blank lines and lines that
// start with "#" are skipped; a malformed line is reported with its number and skipped.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/signal.hpp"
#include "engine/input/input_event.hpp"
#include "engine/input/input_queue.hpp"

namespace wendlo::app {

struct InputStep {
  engine::InputEvent event;
  std::chrono::milliseconds delay{0};  // waited before the event is pushed

  bool operator==(const InputStep&) const = default;
};

struct InputScriptError {
  size_t line = 0;  // 1-based
  std::string message;

  bool operator==(const InputScriptError&) const = default;
};

struct InputScript {
  std::vector<InputStep> steps;
  std::vector<InputScriptError> errors;  // in line order
};

InputScript parseInputScript(std::string_view text);

// Reads and parses the file; fails only when it cannot be read.
Result<InputScript> readInputScript(const std::string& path);

// Pushes each step's event on queue after its delay. Returns false when stop closed first.
bool replayInputScript(const std::vector<InputStep>& steps, engine::inputQueue& queue, const Signal& stop);

}  // namespace wendlo::app
