#pragma once
// The key-code table both ends share: Windows virtual-key codes travel on the wire,
// the host posts macOS virtual key codes, and the controller maps its macOS codes back.
// Both maps are built once on first use and read-only afterwards, so any thread may read them.

#include <cstdint>
#include <unordered_map>

namespace wendlo::engine {

// Windows virtual-key code -> macOS key code; 79 entries, no keypad keys.
const std::unordered_map<int64_t, uint16_t>& vkToMacKey();

// The exact inverse of vkToMacKey (the first pair met wins, though no code repeats).
const std::unordered_map<uint16_t, int64_t>& macKeyToVK();

}  // namespace wendlo::engine
