#include "engine/view/stream_stats.hpp"

#include <atomic>

#include "engine/session/protocol.hpp"

namespace wendlo::engine {
namespace {

struct Counters {
  std::atomic<int64_t> payloads{0};
  std::atomic<int64_t> fullFrames{0};
  std::atomic<int64_t> tiles{0};
  std::atomic<int64_t> tileArea{0};
  std::atomic<int64_t> bytes{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

void countScreenMessage(const WireMessage& message) {
  Counters& c = counters();
  if (message.Type == kFrameMessage) {
    c.payloads.fetch_add(1, std::memory_order_relaxed);
    c.fullFrames.fetch_add(1, std::memory_order_relaxed);
    c.bytes.fetch_add(static_cast<int64_t>(message.Frame.size()), std::memory_order_relaxed);
    return;
  }
  if (message.Type != kTilesMessage) return;
  auto parsed = parseBinaryTiles(message.Frame);
  if (!parsed) return;
  int64_t area = 0;
  for (const encodedTile& t : parsed->tiles) area += t.w * t.h;
  c.payloads.fetch_add(1, std::memory_order_relaxed);
  c.tiles.fetch_add(static_cast<int64_t>(parsed->tiles.size()), std::memory_order_relaxed);
  c.tileArea.fetch_add(area, std::memory_order_relaxed);
  c.bytes.fetch_add(static_cast<int64_t>(message.Frame.size()), std::memory_order_relaxed);
}

ScreenStats readScreenStats() {
  const Counters& c = counters();
  return {c.payloads.load(), c.fullFrames.load(), c.tiles.load(), c.tileArea.load(), c.bytes.load()};
}

}  // namespace wendlo::engine
