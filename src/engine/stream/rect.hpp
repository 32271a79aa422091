#pragma once
// Rect: a screen rectangle in pixels. The maximum edges are exclusive.

#include <cstdint>
#include <vector>

namespace wendlo::engine {

struct Rect {
  int64_t minX = 0;
  int64_t minY = 0;
  int64_t maxX = 0;
  int64_t maxY = 0;

  bool operator==(const Rect&) const = default;
};

// Where one image may differ from another: everywhere, or only inside `areas`.
struct ChangeHint {
  bool everywhere = true;
  std::vector<Rect> areas;
};

}  // namespace wendlo::engine
