#pragma once
// RemoteFrame: one immutable picture of the remote screen as the controller shows it.

#include <cstdint>
#include <vector>

#include "engine/stream/rect.hpp"

namespace wendlo::engine {

struct RemoteFrame {
  int64_t Width = 0;
  int64_t Height = 0;
  // 4 × Width × Height bytes: blue, green, red, alpha (always 255), rows top to bottom.
  std::vector<uint8_t> BGRA;
  // Where this picture may differ from the one handed out just before it, whose Sequence is
  // one less: a window repaints only that. Everywhere for a full frame.
  uint64_t Sequence = 0;
  ChangeHint Changed;

  // Bytes per row; rows have no gaps.
  int64_t stride() const { return 4 * Width; }
};

}  // namespace wendlo::engine
