#pragma once
// The session's wire format: length-prefixed frames, the JSON control record WireMessage,
// and the two packed screen payloads (full frame 0x01, tiles 0x02).
//
// Every parser here is a pure function over received bytes and checks each limit before
// it allocates. Decoded screen bytes are views into the received buffer, never copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "engine/input/input_event.hpp"

namespace wendlo::engine {

inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kMaxWirePayload = 8 * 1024 * 1024;
inline constexpr size_t kMaxJpegBytes = 5 * 1024 * 1024;  // receivers refuse larger; encoders aim below
inline constexpr int64_t kMaxScreenSide = 8192;
inline constexpr size_t kMaxTilesPerPayload = 4096;
inline constexpr uint8_t kFullFramePayload = 0x01;
inline constexpr uint8_t kTilePayload = 0x02;
inline constexpr size_t kFullFrameHeaderSize = 5;
inline constexpr size_t kTileHeaderSize = 7;
inline constexpr size_t kTileEntryHeaderSize = 12;

// "outgoing message exceeds the protocol limit"
Error errOutgoingTooLarge();
// "incoming message exceeds the protocol limit"
Error errIncomingTooLarge();
// "empty message"
Error errEmptyMessage();
// "unknown remote message type"
Error errUnknownMessageType();
// "remote frame dimensions are invalid"
Error errFrameDimensions();

// A payload handed between threads: frozen, never written again.
using FrozenBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Read-only bytes that keep the buffer they point into alive. Copies share the buffer.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // A view of buffer[offset, offset + length); the range must lie inside the buffer.
  SharedBytes(FrozenBytes buffer, size_t offset, size_t length);

  std::span<const uint8_t> span() const { return view_; }
  operator std::span<const uint8_t>() const { return view_; }  // NOLINT(google-explicit-constructor)
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  uint8_t operator[](size_t i) const { return view_[i]; }

 private:
  FrozenBytes buffer_;
  std::span<const uint8_t> view_;
};

// The JSON control message. Field order is the JSON key order.
struct WireMessage {
  std::string Type;
  std::string Version;
  std::string Nonce;
  std::string DeviceID;
  std::string DeviceName;
  std::string PublicKey;
  std::string CertFingerprint;
  std::string Signature;
  std::string Proof;
  bool OK = false;
  std::string Error;
  int64_t Width = 0;
  int64_t Height = 0;
  SharedBytes Frame;  // "frame": standard base64 in JSON
  std::optional<InputEvent> Input;
  int64_t Timestamp = 0;  // no sender sets it; receivers ignore it
};

// Compact JSON, members left out when empty, false or zero ("type" always written).
Result<std::vector<uint8_t>> encodeWireMessage(const WireMessage& message);

// The 4-byte big-endian length that precedes every payload.
std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint32_t length);
uint32_t decodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header);
// True for 1 ... kMaxWirePayload.
bool wirePayloadLengthOk(uint64_t length);

// One rectangle of a tile payload. jpeg borrows: from the caller's buffer when marshalling,
// from the received payload after parsing.
struct encodedTile {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  std::span<const uint8_t> jpeg;
};

// A tile payload in one allocation of exactly 7 + Σ(12 + len(jpeg)) bytes. Writes the low
// 16 bits of the sizes, count and coordinates without range checks.
std::vector<uint8_t> marshalBinaryTiles(int64_t width, int64_t height, std::span<const encodedTile> tiles);

struct ParsedTiles {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<encodedTile> tiles;  // views into the parsed payload, in payload order
};

// Validates a tile payload against every limit; any breach is errFrameDimensions().
Result<ParsedTiles> parseBinaryTiles(std::span<const uint8_t> payload);

// Decodes one received payload into a fresh record. "frame" and "tiles" records refer into
// payload. On a JSON error the record holds what was decoded before it; on any other error
// it is empty. A null payload counts as empty.
Error decodeWirePayload(FrozenBytes payload, WireMessage& message);

}  // namespace wendlo::engine
