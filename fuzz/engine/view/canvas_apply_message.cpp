// The remote canvas fed with received payloads, JPEG decoding included.
//
// Input: a run of wire frames, each a 4-byte big-endian length and that many payload
// bytes; a length past the end takes what is left. All payloads go to one canvas, so
// tile batches meet a picture. Each is decoded as the receive loop does, and applied
// only when it decodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/session/wire.hpp"
#include "engine/view/canvas.hpp"

namespace {

using namespace wendlo::engine;

constexpr int kMaxPayloads = 8;
// Frames up to this size are copied so a later change to them would show.
constexpr size_t kMaxWatchedBytes = 1 << 20;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkFrame(const RemoteFrame& f) {
  check(f.Width >= 1 && f.Width <= kMaxScreenSide && f.Height >= 1 && f.Height <= kMaxScreenSide);
  check(f.BGRA.size() == static_cast<size_t>(4 * f.Width * f.Height));
  if (f.BGRA.size() > kMaxWatchedBytes) return;
  for (size_t i = 3; i < f.BGRA.size(); i += 4) check(f.BGRA[i] == 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  remoteCanvas canvas;
  std::span<const uint8_t> rest(data, size);
  remoteCanvas::FramePtr previous, watched;
  std::vector<uint8_t> watchedBytes;

  for (int i = 0; i < kMaxPayloads && !rest.empty(); ++i) {
    size_t length = rest.size();
    if (rest.size() >= kFrameHeaderSize) {
      length = decodeFrameHeader(rest.first<kFrameHeaderSize>());
      rest = rest.subspan(kFrameHeaderSize);
      if (length > rest.size()) length = rest.size();
    }
    auto payload = std::make_shared<const std::vector<uint8_t>>(rest.begin(), rest.begin() + length);
    rest = rest.subspan(length);

    WireMessage message;
    if (decodeWirePayload(payload, message)) continue;
    auto result = canvas.applyMessage(message);
    if (!result.ok() || *result == nullptr) continue;

    const remoteCanvas::FramePtr& frame = *result;
    checkFrame(*frame);
    // Tiles only ever apply to the picture they were sent for.
    if (message.Type == "tiles") {
      check(previous && frame != previous && frame->Width == previous->Width && frame->Height == previous->Height);
    }
    previous = frame;
    // A frame handed out earlier never changes.
    if (watched) check(watched->BGRA == watchedBytes);
    if (frame->BGRA.size() <= kMaxWatchedBytes) {
      watched = frame;
      watchedBytes = frame->BGRA;
    }
  }
  if (watched) check(watched->BGRA == watchedBytes);
  return 0;
}
