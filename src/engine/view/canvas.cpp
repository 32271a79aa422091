#include "engine/view/canvas.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/session/protocol.hpp"

namespace wendlo::engine {
namespace {

constexpr const char* kTilesNeedFrame = "tile update needs a full frame first";
// Never shown: a tile that fails this way is skipped.
constexpr const char* kTileSizeMismatch = "tile image size does not match its entry";

// Fast upsampling takes the chroma sample that covers each pixel. Stopping on warnings
// turns a damaged image into an error instead of a partly grey picture. Limiting scans
// refuses progressive images built to burn CPU.
constexpr int kDecodeFlags = TJFLAG_FASTUPSAMPLE | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// A tjhandle must not be shared between threads; each thread keeps its own. After a
// failure the handle can be left inside a half-read header, so it is replaced.
class ThreadDecoder {
 public:
  ~ThreadDecoder() { discard(); }

  static ThreadDecoder& mine() {
    thread_local ThreadDecoder decoder;
    return decoder;
  }

  tjhandle get() {
    if (handle_ == nullptr) handle_ = tjInitDecompress();
    return handle_;
  }

  // The handle's error text; the handle is replaced on next use.
  Error fail() {
    Error err(tjGetErrorStr2(handle_));
    discard();
    return err;
  }

 private:
  void discard() {
    if (handle_ != nullptr) tjDestroy(handle_);
    handle_ = nullptr;
  }

  tjhandle handle_ = nullptr;
};

// libjpeg delivers CMYK inverted (255 = no ink); this is what drawing that CMYK image
// onto an RGBA one gives.
uint8_t inkToLight(uint32_t ink, uint32_t black) { return static_cast<uint8_t>((ink * black * 257 / 255) >> 8); }

void cmykToBGRA(std::span<uint8_t> pixels) {
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const uint32_t c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
    pixels[i] = inkToLight(y, k);
    pixels[i + 1] = inkToLight(m, k);
    pixels[i + 2] = inkToLight(c, k);
    pixels[i + 3] = 255;
  }
}

// wantW × wantH, when not zero, is the size the caller will accept; other sizes are
// refused from the header, before the picture is allocated or decoded.
Result<RemoteFrame> decodeJPEG(std::span<const uint8_t> jpeg, int64_t wantW, int64_t wantH) {
  ThreadDecoder& decoder = ThreadDecoder::mine();
  tjhandle tj = decoder.get();
  if (tj == nullptr) return decoder.fail();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsamp, &colorspace) != 0) {
    return decoder.fail();
  }
  if (width <= 0 || height <= 0 || width > kMaxScreenSide || height > kMaxScreenSide) return errFrameDimensions();
  if (wantW != 0 && (width != wantW || height != wantH)) return Error(kTileSizeMismatch);

  // CMYK cannot be converted by the decoder; it is decoded as is and converted here.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  RemoteFrame frame;
  frame.Width = width;
  frame.Height = height;
  frame.BGRA.resize(size_t{4} * static_cast<size_t>(width) * static_cast<size_t>(height));
  if (tjDecompress2(tj, jpeg.data(), jpeg.size(), frame.BGRA.data(), width, 4 * width, height,
                    cmyk ? TJPF_CMYK : TJPF_BGRA, kDecodeFlags) != 0) {
    return decoder.fail();
  }
  if (cmyk) cmykToBGRA(frame.BGRA);
  return frame;
}

}  // namespace

Error errTilesNeedFrame() { return Error(kTilesNeedFrame); }

Result<RemoteFrame> decodeRemoteJPEG(std::span<const uint8_t> jpeg) { return decodeJPEG(jpeg, 0, 0); }

void blitBGRA(std::span<uint8_t> dst, int64_t dw, int64_t dh, int64_t x, int64_t y, const RemoteFrame& tile) {
  int64_t tw = tile.Width, th = tile.Height;
  if (dw <= 0 || dh <= 0 || tw <= 0 || th <= 0) return;
  // Never trust the sizes beyond the bytes that back them; every sum below stays small.
  dh = std::min<int64_t>(dh, static_cast<int64_t>(dst.size() / 4) / dw);
  th = std::min<int64_t>(th, static_cast<int64_t>(tile.BGRA.size() / 4) / tw);
  if (x >= dw || y >= dh || th <= 0) return;
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t right = std::min<int64_t>(x + tw, dw);
  if (right <= left) return;
  const size_t rowBytes = static_cast<size_t>(4 * (right - left));
  for (int64_t r = 0; r < th; ++r) {
    const int64_t ty = y + r;
    if (ty < 0) continue;
    if (ty >= dh) break;
    std::memcpy(dst.data() + 4 * (ty * dw + left), tile.BGRA.data() + 4 * (r * tw + (left - x)), rowBytes);
  }
}

void remoteCanvas::reset() {
  std::lock_guard lock(mu_);
  w_ = 0;
  h_ = 0;
  picture_.reset();
}

Result<remoteCanvas::FramePtr> remoteCanvas::applyMessage(const WireMessage& message) {
  std::lock_guard lock(mu_);
  if (message.Type == kFrameMessage) {
    if (message.Frame.empty() || message.Frame.size() > kMaxJPEGBytes) return FramePtr{};
    // The JPEG's own size counts; the message's Width and Height are not used.
    auto decoded = decodeRemoteJPEG(message.Frame);
    if (!decoded) return decoded.error();
    pool_.restarted();
    FramePtr frame = pool_.adopt(std::move(decoded).value());
    w_ = frame->Width;
    h_ = frame->Height;
    picture_ = frame;
    return frame;
  }
  if (message.Type == kTilesMessage) return applyTilesLocked(message.Frame);
  return FramePtr{};
}

Result<remoteCanvas::FramePtr> remoteCanvas::applyTiles(std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  return applyTilesLocked(payload);
}

Result<remoteCanvas::FramePtr> remoteCanvas::applyTilesLocked(std::span<const uint8_t> payload) {
  auto parsed = parseBinaryTiles(payload);
  if (!parsed) return parsed.error();
  const int64_t w = parsed->width, h = parsed->height;
  if (!picture_ || w != w_ || h != h_ || picture_->BGRA.size() != static_cast<size_t>(4 * w * h)) {
    return errTilesNeedFrame();
  }
  // The frame handed out last may still be painted: compose into a copy.
  RemoteFrame next;
  next.Width = w;
  next.Height = h;
  next.BGRA = pool_.copyOf(*picture_);
  std::vector<Rect> drawn;
  for (const encodedTile& tile : parsed->tiles) {
    // A tile that cannot be used is skipped; the next full frame repairs the picture.
    auto decoded = decodeJPEG(tile.jpeg, tile.w, tile.h);
    if (!decoded) continue;
    blitBGRA(next.BGRA, w, h, tile.x, tile.y, *decoded);
    drawn.push_back({tile.x, tile.y, tile.x + decoded->Width, tile.y + decoded->Height});
  }
  next.Changed = {false, drawn};
  pool_.advanced(std::move(drawn));
  picture_ = pool_.adopt(std::move(next));
  return picture_;
}

}  // namespace wendlo::engine
