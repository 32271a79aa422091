#pragma once
// WebSocket frames (RFC 6455 base framing) as the relay uses them: unfragmented binary
// messages and the close, ping and pong control frames.
//
// Threading: a FrameReader belongs to the one task that reads its stream.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace wendlo::relayws {

enum Opcode : uint8_t {
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// The limit on any one frame's payload unless the caller sets another.
inline constexpr uint64_t kDefaultMaxPayload = 8 * 1024 * 1024;

using MaskKey = std::array<uint8_t, 4>;

// One frame with FIN set and the shortest length form. With a key the payload is masked
// (a client's frames); the caller's bytes are not touched.
std::vector<uint8_t> encodeFrame(uint8_t opcode, std::span<const uint8_t> payload, const MaskKey* key);

struct Frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;  // unmasked
};

// Where frames are read from: the bytes it holds, or one read of what is behind it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> readSome(std::span<uint8_t> buffer) = 0;
};

// Reads whole frames. When the source fails (a read deadline passes, the stream ends),
// its error is returned unchanged and what was read so far is kept for the next call;
// a protocol fault is returned by every later call too.
class FrameReader {
 public:
  // A client refuses masked frames, a server end unmasked ones.
  FrameReader(bool client, uint64_t maxPayload) : client_(client), max_(maxPayload) {}

  // Errors: the source's, "fragmented WebSocket frame rejected", "masked server frame",
  // "unmasked client frame", "oversized control frame", "websocket payload exceeds the
  // configured limit", "unsupported WebSocket opcode", "unexpected EOF" inside a frame.
  Result<Frame> next(ByteSource& source);

 private:
  enum class Stage { Head, Rest, Payload };

  Error fill(ByteSource& source, size_t count);
  Error fault(const char* text);

  const bool client_;
  const uint64_t max_;
  Stage stage_ = Stage::Head;
  std::vector<uint8_t> head_;  // header bytes of the frame being read
  size_t headLength_ = 2;      // its full length, once the second byte is in
  uint8_t opcode_ = 0;
  bool masked_ = false;
  std::vector<uint8_t> payload_;
  size_t filled_ = 0;
  Error fault_;
};

}  // namespace wendlo::relayws
