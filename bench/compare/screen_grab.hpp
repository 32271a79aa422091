#pragma once
// The host's screen as the X server has it, to judge the client's picture against.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace wendlo::bench {

struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, row by row
};

// The root window of `display` (24-bit true colour).
Result<ScreenImage> grabScreen(const std::string& display);

}  // namespace wendlo::bench
