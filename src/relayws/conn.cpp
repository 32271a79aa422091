#include "relayws/conn.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/keys.hpp"

namespace wendlo::relayws {
namespace {

constexpr size_t kReadBuffer = 4096;
// How long close() may spend on its close frame.
constexpr std::chrono::milliseconds kCloseFrameLimit{100};
// Layers looked through for the TCP connection: this one's raw and four TLS layers.
constexpr int kNoDelayDepth = 5;

}  // namespace

Result<size_t> Conn::BufferedReader::readSome(std::span<uint8_t> out) {
  if (start_ < buffer_.size()) {
    const size_t n = std::min(out.size(), buffer_.size() - start_);
    std::memcpy(out.data(), buffer_.data() + start_, n);
    start_ += n;
    return n;
  }
  // Large reads (payloads) go straight to their place; small ones (headers) through the buffer.
  if (out.size() >= kReadBuffer) return raw_.read(out);
  buffer_.resize(kReadBuffer);
  start_ = 0;
  auto got = raw_.read(buffer_);
  if (!got) {
    buffer_.clear();
    return got.error();
  }
  buffer_.resize(*got);
  return readSome(out);
}

Conn::Conn(std::unique_ptr<net::Conn> raw, std::vector<uint8_t> leftover, bool client, uint64_t maxPayload)
    : raw_(std::move(raw)),
      client_(client),
      max_(maxPayload < 1 ? kDefaultMaxPayload : maxPayload),
      reader_(*raw_, std::move(leftover)),
      frames_(client, max_) {}

Conn::~Conn() { close(); }

Result<size_t> Conn::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  std::lock_guard lock(readMu_);
  while (pos_ >= buf_.size()) {
    auto frame = frames_.next(reader_);
    if (!frame) return frame.error();
    switch (frame->opcode) {
      case kOpBinary:
        buf_ = std::move(frame->payload);
        pos_ = 0;
        break;
      case kOpClose:
        (void)sendFrame(kOpClose, frame->payload);
        (void)raw_->close();
        return errEndOfStream();
      case kOpPing:
        if (Error e = sendFrame(kOpPong, frame->payload)) return e;
        break;
      default:  // pong
        break;
    }
  }
  const size_t n = std::min(buffer.size(), buf_.size() - pos_);
  std::memcpy(buffer.data(), buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return n;
}

Error Conn::write(std::span<const uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size(); done += kWritePiece) {
    if (Error e = sendFrame(kOpBinary, bytes.subspan(done, std::min(kWritePiece, bytes.size() - done)))) return e;
  }
  return {};
}

Error Conn::sendFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  if (payload.size() > max_) return Error("websocket payload exceeds the configured limit");
  std::lock_guard lock(writeMu_);
  return sendFrameLocked(opcode, payload);
}

Error Conn::sendFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  if (!client_) return raw_->write(encodeFrame(opcode, payload, nullptr));
  auto random = crypto::randomBytes(4);
  if (!random) return random.error();
  MaskKey key;
  std::copy(random->begin(), random->end(), key.begin());
  // Header and masked copy in one buffer: one write, and the caller's bytes stay as they are.
  return raw_->write(encodeFrame(opcode, payload, &key));
}

Error Conn::close() {
  std::call_once(closeOnce_, [this] {
    // A writer blocked on a full link holds writeMu_; closing raw_ is what frees it.
    if (writeMu_.try_lock()) {
      raw_->setWriteDeadline(net::Clock::now() + kCloseFrameLimit);
      (void)sendFrameLocked(kOpClose, {});
      writeMu_.unlock();
    }
    closeErr_ = raw_->close();
  });
  return closeErr_;
}

Error Conn::setNoDelay(bool on) {
  net::Conn* layer = raw_.get();
  for (int depth = 0; depth < kNoDelayDepth && layer != nullptr; ++depth) {
    if (layer->hasNoDelay()) return layer->setNoDelay(on);
    layer = layer->inner();
  }
  return {};
}

}  // namespace wendlo::relayws
