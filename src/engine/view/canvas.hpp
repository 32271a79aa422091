#pragma once
// The controller's picture of the remote screen. Full frames and tile batches from the
// host are composed into one BGRA picture, and every new picture is handed out as an
// immutable RemoteFrame.
//
// Threading: applyMessage and applyTiles run on the controller's receive task, reset on
// any task; the canvas mutex serialises them and is held across JPEG decoding. A
// RemoteFrame is never written after it has been returned, so the UI may keep and paint
// it on its own thread without copying or locking. decodeRemoteJPEG and blitBGRA are
// safe to call from several threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "engine/session/wire.hpp"
#include "engine/view/picture_pool.hpp"
#include "engine/view/remote_frame.hpp"

namespace wendlo::engine {

// "tile update needs a full frame first"
Error errTilesNeedFrame();

// Decodes one JPEG into the RemoteFrame layout. Colour, greyscale and CMYK JPEGs are
// accepted; a side of 0 or above 8192 is errFrameDimensions(), found before anything
// is allocated. Any other failure is the decoder's own error text.
Result<RemoteFrame> decodeRemoteJPEG(std::span<const uint8_t> jpeg);

// Copies tile into the dw × dh picture dst with its top-left corner at (x, y). Rows and
// columns outside the picture (or beyond dst's or the tile's bytes) are left out.
void blitBGRA(std::span<uint8_t> dst, int64_t dw, int64_t dh, int64_t x, int64_t y, const RemoteFrame& tile);

class remoteCanvas {
 public:
  using FramePtr = std::shared_ptr<const RemoteFrame>;

  // Forgets the picture; tile messages are refused until the next full frame.
  void reset();

  // Applies a "frame" or "tiles" message, packed or JSON. A null frame with no error
  // means "no new picture": another message type, or a "frame" with no bytes or more
  // than 5 MiB. On error the canvas is unchanged.
  Result<FramePtr> applyMessage(const WireMessage& message);

  // Applies a whole tile payload (kind byte included) to the current picture. Tiles
  // that do not decode to their stated size are skipped; the result is a new frame
  // even when every tile was skipped.
  Result<FramePtr> applyTiles(std::span<const uint8_t> payload);

 private:
  Result<FramePtr> applyTilesLocked(std::span<const uint8_t> payload);

  std::mutex mu_;  // guards w_, h_, picture_ and pool_
  int64_t w_ = 0;
  int64_t h_ = 0;
  // The last frame handed out; its BGRA is the current picture. Null when there is none.
  FramePtr picture_;
  PicturePool pool_;
};

}  // namespace wendlo::engine
