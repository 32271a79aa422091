#include "engine/input/key_map.hpp"

#include <array>
#include <cstddef>

namespace wendlo::engine {
namespace {

constexpr std::array<int64_t, 79> kWindowsCodes = {
    8,   9,   13,  16,  17,  18,  20,  27,  32,  33,  34,  35,  36, 37, 38, 39, 40, 46,  // editing and arrows
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,                                     // digits
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,                      // A-M
    78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,                      // N-Z
    91,  92,                                                                             // Windows keys
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123,                          // F1-F12
    186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222,                               // punctuation
};

constexpr std::array<uint16_t, 79> kMacCodes = {
    51, 48, 36, 56,  59,  58,  57,  53,  49, 116, 121, 119, 115, 123, 126, 124, 125, 117, 29, 18,
    19, 20, 21, 23,  22,  26,  28,  25,  0,  11,  8,   2,   14,  3,   5,   4,   34,  38,  40, 37,
    46, 45, 31, 35,  12,  15,  1,   17,  32, 9,   13,  7,   16,  6,   55,  54,  122, 120, 99, 118,
    96, 97, 98, 100, 101, 109, 103, 111, 41, 24,  43,  27,  47,  44,  50,  33,  42,  30,  39,
};

std::unordered_map<int64_t, uint16_t> buildVkToMac() {
  std::unordered_map<int64_t, uint16_t> m;
  for (size_t i = 0; i < kWindowsCodes.size(); ++i) m.emplace(kWindowsCodes[i], kMacCodes[i]);
  return m;
}

std::unordered_map<uint16_t, int64_t> buildMacToVk() {
  std::unordered_map<uint16_t, int64_t> m;
  for (size_t i = 0; i < kWindowsCodes.size(); ++i) m.emplace(kMacCodes[i], kWindowsCodes[i]);
  return m;
}

}  // namespace

const std::unordered_map<int64_t, uint16_t>& vkToMacKey() {
  static const auto table = buildVkToMac();
  return table;
}

const std::unordered_map<uint16_t, int64_t>& macKeyToVK() {
  static const auto table = buildMacToVk();
  return table;
}

}  // namespace wendlo::engine
