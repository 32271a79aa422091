/*
 * Turns view positions, wheel deltas and modifier flags into remote input values. Each function
 * works only on its arguments, and modifierChanges also updates the caller's record of which keys
 * are down.
 */
#include "shell/input_rules.hpp"

#include <algorithm>
#include <array>

namespace wendlo::shell {
namespace {

constexpr int64_t kSpace = 10000;  // units per axis of the remote coordinate space

int64_t scaleAxis(double offset, double extent) {
  // Half-way across a 300-point picture gives 150 × 10000 / 300 = 5000. The clamp keeps a value
  // from a rounding edge inside 0…9999.
  const auto v = static_cast<int64_t>(offset * kSpace / extent);  // truncation
  return std::clamp<int64_t>(v, 0, kSpace - 1);
}

}  // namespace

std::optional<RemotePoint> mapToRemote(nsPoint p, const nsRect& r) {
  if (r.Size.Width <= 0 || r.Size.Height <= 0) return std::nullopt;
  if (!contains(r, p)) return std::nullopt;
  return RemotePoint{scaleAxis(p.X - r.Origin.X, r.Size.Width), scaleAxis(p.Y - r.Origin.Y, r.Size.Height)};
}

int64_t wheelDelta(double deltaY) {
  // A deltaY of 1.5 gives 6 × 30 = 180. A deltaY of 0.1 truncates to 0 and becomes a full 120
  // step, and −0.3 gives −30.
  const auto v = static_cast<int64_t>(4 * deltaY);  // truncation toward zero
  if (v != 0) return v * 30;
  if (deltaY > 0) return 120;
  if (deltaY < 0) return -120;
  return 0;
}

std::vector<KeyChange> modifierChanges(uint64_t flags, std::map<int64_t, bool>& modDown) {
  struct Modifier {
    uint64_t mask;
    int64_t key;
  };
  static constexpr std::array<Modifier, 4> kModifiers{
      {{kShiftMask, 16}, {kControlMask, 17}, {kOptionMask, 18}, {kCommandMask, 91}}};
  std::vector<KeyChange> changes;
  for (const Modifier& m : kModifiers) {
    const bool down = (flags & m.mask) != 0;
    auto it = modDown.find(m.key);
    const bool was = it != modDown.end() && it->second;
    if (down == was) continue;
    modDown[m.key] = down;
    changes.push_back({m.key, down});
  }
  return changes;
}

}  // namespace wendlo::shell
