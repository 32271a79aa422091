// JPEG coding of screen images with TurboJPEG. Encoders and their output buffers are
// pooled process-wide: a frame loop encoding many tiles per frame allocates only the
// exact-size copy of each result.

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/stream/stream.hpp"

namespace wendlo::engine {
namespace {

// One TurboJPEG compressor with its growable output buffer. Used by one thread at a time.
class JpegCoder {
 public:
  JpegCoder() : handle_(tjInitCompress()) {}
  ~JpegCoder() {
    if (buf_ != nullptr) tjFree(buf_);
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  JpegCoder(const JpegCoder&) = delete;
  JpegCoder& operator=(const JpegCoder&) = delete;

  bool ok() const { return handle_ != nullptr; }

  // Encodes into the coder's buffer; the result stays there until the next call.
  Result<std::span<const uint8_t>> encode(RGBAView image, int quality) {
    // Room for the worst case, so that TurboJPEG never reallocates behind our back.
    unsigned long need = tjBufSize(image.width, image.height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return Error(tjGetErrorStr2(handle_));
    if (need > capacity_) {
      if (buf_ != nullptr) tjFree(buf_);
      buf_ = tjAlloc(static_cast<int>(need));
      capacity_ = buf_ != nullptr ? need : 0;
      if (buf_ == nullptr) return Error("cannot allocate the JPEG output buffer");
    }
    unsigned long size = capacity_;
    int rc = tjCompress2(handle_, image.data, image.width, image.stride, image.height, TJPF_RGBA, &buf_, &size,
                         TJSAMP_420, quality, TJFLAG_NOREALLOC);
    if (rc != 0) return Error(tjGetErrorStr2(handle_));
    return std::span<const uint8_t>(buf_, size);
  }

 private:
  tjhandle handle_;
  unsigned char* buf_ = nullptr;
  unsigned long capacity_ = 0;
};

// Idle coders, taken by an encoder and put back after it.
class JpegPool {
 public:
  std::unique_ptr<JpegCoder> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<JpegCoder>();
  }

  void give(std::unique_ptr<JpegCoder> c) {
    std::lock_guard lock(mu_);
    // More idle coders than this means a burst of threads is over; let the rest go.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<JpegCoder>> idle_;
};

JpegPool& pool() {
  static JpegPool p;
  return p;
}

// A coder borrowed from the pool for one scope.
class BorrowedCoder {
 public:
  BorrowedCoder() : c_(pool().take()) {}
  ~BorrowedCoder() { pool().give(std::move(c_)); }
  BorrowedCoder(const BorrowedCoder&) = delete;
  BorrowedCoder& operator=(const BorrowedCoder&) = delete;
  JpegCoder* operator->() { return c_.get(); }

 private:
  std::unique_ptr<JpegCoder> c_;
};

// encodeJPEG with `prefix` written before the JPEG bytes of the result.
Result<std::vector<uint8_t>> encodeWithPrefix(RGBAView image, int quality, std::span<const uint8_t> prefix) {
  if (image.empty()) return errEmptyCapture();
  BorrowedCoder coder;
  if (!coder->ok()) return Error("cannot start the JPEG encoder");
  quality = std::clamp(quality, kMinJPEGQuality, kMaxJPEGQuality);
  for (;;) {
    auto jpeg = coder->encode(image, quality);
    if (!jpeg) return jpeg.error();
    if (int next = retryJPEGQuality(quality, jpeg->size()); next != 0) {
      quality = next;
      continue;
    }
    std::vector<uint8_t> out;
    out.reserve(prefix.size() + jpeg->size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), jpeg->begin(), jpeg->end());
    return out;
  }
}

}  // namespace

int retryJPEGQuality(int quality, size_t bytes) {
  if (bytes > kMaxJpegBytes && quality > kMinJPEGQuality) return quality - kJPEGQualityStep;
  return 0;
}

Result<std::vector<uint8_t>> encodeJPEG(RGBAView image, int quality) { return encodeWithPrefix(image, quality, {}); }

Result<std::vector<uint8_t>> encodeFullFrame(RGBAView image, int quality) {
  const uint8_t header[kFullFrameHeaderSize] = {
      kFullFramePayload,
      static_cast<uint8_t>(image.width & 0xff),
      static_cast<uint8_t>((image.width >> 8) & 0xff),
      static_cast<uint8_t>(image.height & 0xff),
      static_cast<uint8_t>((image.height >> 8) & 0xff),
  };
  return encodeWithPrefix(image, quality, header);
}

Result<TileBatch> encodeTiles(RGBAView image, std::span<const Rect> rects, int quality) {
  TileBatch batch;
  batch.jpegs.reserve(rects.size());
  batch.tiles.reserve(rects.size());
  for (const Rect& r : rects) {
    if (rectEmpty(r) || r.minX < 0 || r.minY < 0 || r.maxX > image.width || r.maxY > image.height) {
      return Error("tile lies outside the screen image");
    }
    auto jpeg = encodeJPEG(image.sub(r), quality);
    if (!jpeg) return jpeg.error();
    batch.jpegs.push_back(std::move(*jpeg));
    batch.tiles.push_back({r.minX, r.minY, r.maxX - r.minX, r.maxY - r.minY, batch.jpegs.back()});
  }
  return batch;
}

}  // namespace wendlo::engine
