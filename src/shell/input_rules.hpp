#pragma once
// How local mouse, wheel and modifier input becomes remote input: pointer positions map
// through the rectangle where the last remote frame was drawn onto the 10000 × 10000 space,
// pointer moves are thinned to one per 4 ms, wheel deltas become multiples of 30 with at least
// one 120-unit step, and modifier flags become key changes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "shell/geometry.hpp"

namespace wendlo::shell {

struct RemotePoint {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const RemotePoint&) const = default;
};

// The normalised position of a point in the screen view; nothing when no frame is shown
// (an empty rectangle) or the point lies outside the picture.
std::optional<RemotePoint> mapToRemote(nsPoint inView, const nsRect& lastFrameRect);

// Moves are queued at most once per interval; forced ones (before a button) always.
class MoveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{4};

  bool due(Clock::time_point now, bool force) const { return force || !last_ || now - *last_ >= kInterval; }
  void queued(Clock::time_point now) { last_ = now; }

 private:
  std::optional<Clock::time_point> last_;
};

// The "wheel" amount for a vertical scrolling delta; 0 for no movement.
int64_t wheelDelta(double deltaY);

// Modifier flag masks, the same on both AppKits.
inline constexpr uint64_t kShiftMask = 0x20000;
inline constexpr uint64_t kControlMask = 0x40000;
inline constexpr uint64_t kOptionMask = 0x80000;
inline constexpr uint64_t kCommandMask = 0x100000;

struct KeyChange {
  int64_t key = 0;  // Windows virtual-key code
  bool down = false;
  bool operator==(const KeyChange&) const = default;
};

// The key changes a new set of modifier flags means against what was last sent (a missing
// entry counts as up), in the order Shift, Control, Option, Command; modDown is updated.
std::vector<KeyChange> modifierChanges(uint64_t flags, std::map<int64_t, bool>& modDown);

}  // namespace wendlo::shell
