#include "relayws/frame.hpp"

namespace wendlo::relayws {
namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr size_t kMaxControlPayload = 125;

bool knownOpcode(uint8_t opcode) {
  return opcode == kOpBinary || opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
}

}  // namespace

std::vector<uint8_t> encodeFrame(uint8_t opcode, std::span<const uint8_t> payload, const MaskKey* key) {
  const uint64_t length = payload.size();
  std::vector<uint8_t> frame;
  frame.reserve(14 + payload.size());
  frame.push_back(static_cast<uint8_t>(kFin | opcode));
  const uint8_t mask = key != nullptr ? kMaskBit : 0;
  if (length <= kMaxControlPayload) {
    frame.push_back(static_cast<uint8_t>(mask | length));
  } else if (length <= 0xffff) {
    frame.push_back(mask | kLength16);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
  } else {
    frame.push_back(mask | kLength64);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (key == nullptr) {
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }
  frame.insert(frame.end(), key->begin(), key->end());
  const size_t start = frame.size();
  frame.resize(start + payload.size());
  for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = payload[i] ^ (*key)[i % 4];
  return frame;
}

Error FrameReader::fault(const char* text) {
  fault_ = Error(text);
  return fault_;
}

Error FrameReader::fill(ByteSource& source, size_t count) {
  while (head_.size() < count) {
    uint8_t bytes[14];
    auto n = source.readSome(std::span<uint8_t>(bytes, count - head_.size()));
    if (!n) {
      // A stream that ends inside a frame is broken, not finished.
      if (n.error().is(ErrorKind::EndOfStream) && !head_.empty()) return Error("unexpected EOF");
      return n.error();
    }
    head_.insert(head_.end(), bytes, bytes + *n);
  }
  return {};
}

Result<Frame> FrameReader::next(ByteSource& source) {
  if (fault_) return fault_;
  if (stage_ == Stage::Head) {
    if (Error e = fill(source, 2)) return e;
    const uint8_t first = head_[0];
    const uint8_t second = head_[1];
    if ((first & kFin) == 0 || (first & kReservedBits) != 0) return fault("fragmented WebSocket frame rejected");
    masked_ = (second & kMaskBit) != 0;
    if (client_ && masked_) return fault("masked server frame");
    if (!client_ && !masked_) return fault("unmasked client frame");
    opcode_ = first & 0x0f;
    const uint8_t code = second & 0x7f;
    headLength_ = 2 + (code == kLength16 ? 2 : code == kLength64 ? 8 : 0) + (masked_ ? 4 : 0);
    stage_ = Stage::Rest;
  }
  if (stage_ == Stage::Rest) {
    if (Error e = fill(source, headLength_)) return e;
    const uint8_t code = head_[1] & 0x7f;
    uint64_t length = code;
    size_t at = 2;
    if (code == kLength16 || code == kLength64) {
      const size_t bytes = code == kLength16 ? 2 : 8;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[at + i];
      at += bytes;
    }
    if (opcode_ >= kOpClose && length > kMaxControlPayload) return fault("oversized control frame");
    if (length > max_) return fault("websocket payload exceeds the configured limit");
    payload_.assign(static_cast<size_t>(length), 0);
    filled_ = 0;
    stage_ = Stage::Payload;
  }
  while (filled_ < payload_.size()) {
    auto n = source.readSome(std::span<uint8_t>(payload_).subspan(filled_));
    if (!n) return n.error().is(ErrorKind::EndOfStream) ? Error("unexpected EOF") : n.error();
    filled_ += *n;
  }
  if (masked_) {
    const uint8_t* key = head_.data() + headLength_ - 4;
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] ^= key[i % 4];
  }
  if (!knownOpcode(opcode_)) return fault("unsupported WebSocket opcode");
  Frame frame{opcode_, std::move(payload_)};
  payload_.clear();
  head_.clear();
  stage_ = Stage::Head;
  return frame;
}

}  // namespace wendlo::relayws
