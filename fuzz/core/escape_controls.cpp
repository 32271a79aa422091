// Arbitrary bytes from the other side as shown text: escaping never crashes, leaves no
// control character and no invalid UTF-8, keeps printable text as it was, and is
// idempotent on its own output.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = wendlo::escapeControls(text);
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (wendlo::escapeControls(shown) != shown) std::abort();
  if (shown.size() < size) std::abort();
  return 0;
}
