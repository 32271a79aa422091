// Any tile payload: parsing never crashes, accepted tiles lie inside the screen and the
// payload, and marshalling them again gives back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/session/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendlo::engine;
  const std::span<const uint8_t> payload(data, size);
  auto parsed = parseBinaryTiles(payload);
  if (!parsed) return 0;
  for (const auto& tile : parsed->tiles) {
    if (tile.w < 1 || tile.h < 1 || tile.x + tile.w > parsed->width || tile.y + tile.h > parsed->height) std::abort();
    if (tile.jpeg.empty() || tile.jpeg.data() < data || tile.jpeg.data() + tile.jpeg.size() > data + size) std::abort();
  }
  auto again = marshalBinaryTiles(parsed->width, parsed->height, parsed->tiles);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
