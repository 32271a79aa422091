#pragma once
// Test vectors written as hex text.

#include <cstdint>
#include <string_view>
#include <vector>

namespace wendlo::testing {

// The bytes of a hex string with an even number of digits (test data only: no checks).
std::vector<uint8_t> fromHex(std::string_view hex);

}  // namespace wendlo::testing
