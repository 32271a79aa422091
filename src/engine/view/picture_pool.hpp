#pragma once
// The canvas's picture buffers. Every tile message makes a new picture, and the one
// handed out before may still be painted, so it cannot be written. Instead of allocating
// and filling a whole new picture each time, the buffer of a frame that nobody holds any
// more is reused and brought up to date by copying only the areas that changed since the
// picture it held; without that history it gets a full copy.
//
// Threading: everything runs under the canvas mutex except the return of a buffer by a
// frame's last holder, which may happen on any thread (the spare list has its own leaf
// mutex).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/stream/rect.hpp"
#include "engine/view/remote_frame.hpp"

namespace wendlo::engine {

class PicturePool {
 public:
  // The bytes of `current` (the newest picture) in a buffer of its own.
  std::vector<uint8_t> copyOf(const RemoteFrame& current);
  // The newest picture now differs from the one before only inside `areas`.
  void advanced(std::vector<Rect> areas);
  // The newest picture is unrelated to earlier ones (a full frame, a reset).
  void restarted();
  // The newest picture as a shared frame whose buffer comes back here when it dies; its
  // Sequence is the picture's number.
  std::shared_ptr<const RemoteFrame> adopt(RemoteFrame frame);

 private:
  struct Buffer {
    std::vector<uint8_t> bytes;
    uint64_t generation = 0;  // of the picture it holds
  };
  struct SpareList {
    // Enough for the picture being composed while the UI still paints the one before.
    static constexpr size_t kBuffers = 2;
    SpareList() { list.reserve(kBuffers); }  // giving back never allocates: it runs in deleters
    std::mutex mu;                           // guards list; a leaf lock
    std::vector<Buffer> list;
  };
  // How many pictures back the change history reaches.
  static constexpr size_t kHistory = 8;

  // The areas to copy to bring a picture of `generation` up to date; false when unknown.
  bool changedSince(uint64_t generation, std::vector<Rect>& areas) const;

  std::shared_ptr<SpareList> spares_ = std::make_shared<SpareList>();
  uint64_t generation_ = 1;  // of the newest picture
  // For each of the newest pictures, the areas in which it differs from the one before.
  std::deque<std::pair<uint64_t, std::vector<Rect>>> history_;
};

}  // namespace wendlo::engine
