/*
 * Converts session messages between records and wire payloads. A frame is a four-byte big-endian
 * length followed by a payload whose first byte selects its form: '{' for a JSON control message,
 * or a kind byte for a binary full frame or tile set with little-endian fields. Decoding checks
 * every size and dimension before keeping any bytes, and binary payloads are shared into the
 * message rather than copied. encodeWireMessage writes the JSON form and marshalBinaryTiles the
 * tile form.
 */
#include "engine/session/wire.hpp"

#include "core/encoding.hpp"
#include "core/guarded.hpp"
#include "engine/session/json_fields.hpp"
#include "engine/session/protocol.hpp"

namespace wendlo::engine {
namespace {

constexpr const char* kOutgoingTooLarge = "outgoing message exceeds the protocol limit";
constexpr const char* kIncomingTooLarge = "incoming message exceeds the protocol limit";
constexpr const char* kEmptyMessage = "empty message";
constexpr const char* kUnknownMessageType = "unknown remote message type";
constexpr const char* kFrameDimensions = "remote frame dimensions are invalid";

uint16_t le16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

uint32_t le32(std::span<const uint8_t> p, size_t at) {
  return uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) | (uint32_t{p[at + 3]} << 24);
}

void putLe16(uint8_t*& out, int64_t value) {
  *out++ = static_cast<uint8_t>(value);
  *out++ = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t*& out, uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<uint8_t>(value >> shift);
}

bool sideOk(int64_t side) { return side >= 1 && side <= kMaxScreenSide; }

// Binds each JSON key to its member of m. The frame's base64 is decoded into a fresh buffer, and
// the input object is created on first use and reset by null.
json::Fields wireMessageFields(WireMessage& m) {
  return {
      {"type", &m.Type},
      {"version", &m.Version},
      {"nonce", &m.Nonce},
      {"deviceId", &m.DeviceID},
      {"deviceName", &m.DeviceName},
      {"publicKey", &m.PublicKey},
      {"certFingerprint", &m.CertFingerprint},
      {"signature", &m.Signature},
      {"proof", &m.Proof},
      {"ok", &m.OK},
      {"error", &m.Error},
      {"width", &m.Width},
      {"height", &m.Height},
      {"frame", json::BytesTarget{[&m](std::vector<uint8_t> bytes) { m.Frame = SharedBytes(std::move(bytes)); }}},
      {"input", json::ObjectTarget{[&m] {
                                     if (!m.Input) m.Input.emplace();
                                     return inputEventFields(*m.Input);
                                   },
                                   [&m] { m.Input.reset(); }}},
      {"timestamp", &m.Timestamp},
  };
}

}  // namespace

Error errOutgoingTooLarge() { return Error(kOutgoingTooLarge); }
Error errIncomingTooLarge() { return Error(kIncomingTooLarge); }
Error errEmptyMessage() { return Error(kEmptyMessage); }
Error errUnknownMessageType() { return Error(kUnknownMessageType); }
Error errFrameDimensions() { return Error(kFrameDimensions); }

// An empty vector allocates nothing and leaves the view empty.
SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  buffer_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  view_ = std::span<const uint8_t>(*buffer_);
}

// Sharing ownership keeps the view valid for as long as this value lives. offset and length must
// lie inside the buffer, and a null buffer gives an empty view.
SharedBytes::SharedBytes(FrozenBytes buffer, size_t offset, size_t length) : buffer_(std::move(buffer)) {
  if (buffer_) view_ = std::span<const uint8_t>(*buffer_).subspan(offset, length);
}

Result<std::vector<uint8_t>> encodeWireMessage(const WireMessage& m) {
  return guarded(json::kJsonFailure, [&]() -> Result<std::vector<uint8_t>> {
    json::ObjectWriter out;
    out.text("type", m.Type);
    // Optional fields are written only when set, so empty strings, zeros and a false ok are left
    // out. Decoding then leaves them at their defaults, because decodeWirePayload resets the
    // message first.
    if (!m.Version.empty()) out.text("version", m.Version);
    if (!m.Nonce.empty()) out.text("nonce", m.Nonce);
    if (!m.DeviceID.empty()) out.text("deviceId", m.DeviceID);
    if (!m.DeviceName.empty()) out.text("deviceName", m.DeviceName);
    if (!m.PublicKey.empty()) out.text("publicKey", m.PublicKey);
    if (!m.CertFingerprint.empty()) out.text("certFingerprint", m.CertFingerprint);
    if (!m.Signature.empty()) out.text("signature", m.Signature);
    if (!m.Proof.empty()) out.text("proof", m.Proof);
    if (m.OK) out.boolean("ok", true);
    if (!m.Error.empty()) out.text("error", m.Error);
    if (m.Width != 0) out.integer("width", m.Width);
    if (m.Height != 0) out.integer("height", m.Height);
    // The base64 alphabet needs no escaping.
    if (!m.Frame.empty()) out.raw("frame", "\"" + base64Encode(m.Frame) + "\"");
    if (m.Input) out.raw("input", encodeInputEvent(*m.Input));
    if (m.Timestamp != 0) out.integer("timestamp", m.Timestamp);
    std::string text = std::move(out).finish();
    return std::vector<uint8_t>(text.begin(), text.end());
  });
}

// Big-endian: a length of 300 gives the bytes 00 00 01 2C.
std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

uint32_t decodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> h) {
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
}

// A zero length is refused, so every payload has the first byte that decodeWirePayload needs to
// choose its form.
bool wirePayloadLengthOk(uint64_t length) { return length >= 1 && length <= kMaxWirePayload; }

// The size is summed first so the buffer is allocated once. The layout is a kind byte, then width,
// height and tile count; each tile then gives x, y, w, h, a four-byte JPEG length and the JPEG
// itself.
std::vector<uint8_t> marshalBinaryTiles(int64_t width, int64_t height, std::span<const encodedTile> tiles) {
  size_t total = kTileHeaderSize;
  for (const auto& t : tiles) total += kTileEntryHeaderSize + t.jpeg.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  *p++ = kTilePayload;
  putLe16(p, width);
  putLe16(p, height);
  putLe16(p, static_cast<int64_t>(tiles.size()));
  for (const auto& t : tiles) {
    putLe16(p, t.x);
    putLe16(p, t.y);
    putLe16(p, t.w);
    putLe16(p, t.h);
    putLe32(p, t.jpeg.size());
    if (!t.jpeg.empty()) std::copy(t.jpeg.begin(), t.jpeg.end(), p);
    p += t.jpeg.size();
  }
  return out;
}

// The returned tiles' jpeg spans point into payload, so they are valid only while the payload
// lives.
Result<ParsedTiles> parseBinaryTiles(std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  if (n < kTileHeaderSize || payload[0] != kTilePayload) return errFrameDimensions();
  ParsedTiles parsed;
  parsed.width = le16(payload, 1);
  parsed.height = le16(payload, 3);
  const size_t count = le16(payload, 5);
  if (!sideOk(parsed.width) || !sideOk(parsed.height) || count > kMaxTilesPerPayload) return errFrameDimensions();
  // Every entry takes at least 13 bytes, so a count the payload cannot hold allocates nothing.
  if (count > (n - kTileHeaderSize) / (kTileEntryHeaderSize + 1)) return errFrameDimensions();
  parsed.tiles.reserve(count);

  size_t pos = kTileHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    if (n - pos < kTileEntryHeaderSize) return errFrameDimensions();
    encodedTile tile;
    tile.x = le16(payload, pos);
    tile.y = le16(payload, pos + 2);
    tile.w = le16(payload, pos + 4);
    tile.h = le16(payload, pos + 6);
    const size_t length = le32(payload, pos + 8);
    // Each JPEG must be non-empty, no larger than kMaxJpegBytes and within the remaining bytes.
    // Each rectangle must be non-empty and lie inside the frame: x 100 with w 60 fits a width of
    // 160 but not 159.
    if (length == 0 || length > kMaxJpegBytes || length > n - pos - kTileEntryHeaderSize) return errFrameDimensions();
    if (tile.w == 0 || tile.h == 0 || tile.x + tile.w > parsed.width || tile.y + tile.h > parsed.height) {
      return errFrameDimensions();
    }
    tile.jpeg = payload.subspan(pos + kTileEntryHeaderSize, length);
    parsed.tiles.push_back(tile);
    pos += kTileEntryHeaderSize + length;
  }
  // Bytes left over after the last entry are refused.
  if (pos != n) return errFrameDimensions();
  return parsed;
}

Error decodeWirePayload(FrozenBytes payload, WireMessage& message) {
  // Resetting first means an error leaves no field of an earlier message behind.
  message = WireMessage{};
  if (!payload || payload->empty()) return errEmptyMessage();
  const std::span<const uint8_t> bytes(*payload);
  switch (bytes[0]) {
    case kFullFramePayload: {
      // A full frame needs its header plus at least one JPEG byte, and its JPEG is everything
      // after the header.
      if (bytes.size() < kFullFrameHeaderSize + 1) return errFrameDimensions();
      const int64_t width = le16(bytes, 1);
      const int64_t height = le16(bytes, 3);
      if (!sideOk(width) || !sideOk(height) || bytes.size() - kFullFrameHeaderSize > kMaxJpegBytes) {
        return errFrameDimensions();
      }
      message.Type = kFrameMessage;
      message.Width = width;
      message.Height = height;
      // The frame is a view past the header into payload's shared buffer, so the JPEG is not
      // copied.
      message.Frame = SharedBytes(payload, kFullFrameHeaderSize, bytes.size() - kFullFrameHeaderSize);
      return {};
    }
    case kTilePayload: {
      // Tiles are parsed here only to validate them; the message keeps the whole payload, header
      // included.
      if (auto parsed = parseBinaryTiles(bytes); !parsed) return parsed.error();
      message.Type = kTilesMessage;
      message.Frame = SharedBytes(payload, 0, bytes.size());
      return {};
    }
    case '{':
      // A type mismatch returns an error but leaves the other JSON fields filled.
      return json::decodeObject(bytes, wireMessageFields(message));
    default:
      return errUnknownMessageType();
  }
}

}  // namespace wendlo::engine
