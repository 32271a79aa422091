#include "engine/view/picture_pool.hpp"

#include "engine/stream/image.hpp"

namespace wendlo::engine {

std::vector<uint8_t> PicturePool::copyOf(const RemoteFrame& current) {
  Buffer spare;
  {
    std::lock_guard lock(spares_->mu);  // guards the spare list
    if (!spares_->list.empty()) {
      spare = std::move(spares_->list.back());
      spares_->list.pop_back();
    }
  }
  std::vector<Rect> areas;
  if (spare.bytes.size() != current.BGRA.size() || !changedSince(spare.generation, areas)) {
    spare.bytes.assign(current.BGRA.begin(), current.BGRA.end());
    return std::move(spare.bytes);
  }
  copyPixelAreas(spare.bytes.data(), current.stride(), current.BGRA.data(), current.stride(), current.Width,
                 current.Height, areas);
  return std::move(spare.bytes);
}

bool PicturePool::changedSince(uint64_t generation, std::vector<Rect>& areas) const {
  if (generation == 0 || generation > generation_) return false;
  // Every picture after `generation` up to the newest must be in the history.
  uint64_t next = generation + 1;
  for (const auto& [g, changed] : history_) {
    if (g < next) continue;
    if (g != next) return false;
    areas.insert(areas.end(), changed.begin(), changed.end());
    ++next;
  }
  return next == generation_ + 1;
}

void PicturePool::advanced(std::vector<Rect> areas) {
  ++generation_;
  history_.emplace_back(generation_, std::move(areas));
  if (history_.size() > kHistory) history_.pop_front();
}

void PicturePool::restarted() {
  ++generation_;
  history_.clear();
}

std::shared_ptr<const RemoteFrame> PicturePool::adopt(RemoteFrame frame) {
  frame.Sequence = generation_;
  return std::shared_ptr<const RemoteFrame>(
      new RemoteFrame(std::move(frame)), [spares = spares_, generation = generation_](const RemoteFrame* dead) {
        std::unique_ptr<const RemoteFrame> owned(dead);
        std::lock_guard lock(spares->mu);  // guards the spare list
        if (spares->list.size() < SpareList::kBuffers) {
          spares->list.push_back({std::move(const_cast<RemoteFrame*>(dead)->BGRA), generation});
        }
      });
}

}  // namespace wendlo::engine
