#include "app/input_script.hpp"

#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "engine/session/json_fields.hpp"

namespace wendlo::app {
namespace {

constexpr const char kUnknownKind[] = "\"kind\" must be \"move\", \"button\", \"key\" or \"wheel\"";
constexpr const char kNegativeDelay[] = "\"delayMs\" must not be negative";

// Empty error and an unset step for a line that carries nothing.
Error parseLine(std::string_view line, InputStep& step, bool& present) {
  present = false;
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  present = true;
  int64_t delayMs = 0;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  // Two passes over one short line: each decoder skips the other's key.
  if (Error e = engine::decodeInputEvent(bytes, step.event)) return e;
  if (Error e = engine::json::decodeObject(bytes, {{"delayMs", &delayMs}})) return e;
  // An unknown kind would be dropped silently further on; a script wants to hear about it.
  const std::string& kind = step.event.Kind;
  if (kind != engine::kMoveInput && kind != engine::kButtonInput && kind != engine::kKeyInput &&
      kind != engine::kWheelInput)
    return Error(kUnknownKind);
  if (delayMs < 0) return Error(kNegativeDelay);
  step.delay = std::chrono::milliseconds(delayMs);
  return {};
}

}  // namespace

InputScript parseInputScript(std::string_view text) {
  InputScript script;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    InputStep step;
    bool present = false;
    if (Error e = parseLine(line, step, present)) {
      script.errors.push_back({number, e.message()});
    } else if (present) {
      script.steps.push_back(std::move(step));
    }
  }
  return script;
}

Result<InputScript> readInputScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("cannot read " + path);
  return parseInputScript(text.str());
}

bool replayInputScript(const std::vector<InputStep>& steps, engine::inputQueue& queue, const Signal& stop) {
  for (const InputStep& step : steps) {
    if (step.delay.count() > 0 ? stop.waitFor(step.delay) : stop.isClosed()) return false;
    queue.push(step.event);
  }
  return true;
}

}  // namespace wendlo::app
