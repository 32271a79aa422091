#include "compare/rfb_client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wendlo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kReadChunk = 256 * 1024;
// A full 4K Raw update is 33 MB; anything far beyond is a parse gone wrong, not a picture.
constexpr size_t kMaxMessage = 256 * 1024 * 1024;
constexpr uint32_t kMaxNameLength = 1 << 20;
constexpr uint8_t kSecurityNone = 1;
// Tight sends data shorter than this as it is, without zlib and length.
constexpr size_t kTightMinToCompress = 12;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// Where a piece of a message ends, or how many bytes the buffer must hold to tell.
struct Extent {
  size_t end = 0;
  size_t need = 0;  // nonzero: not enough bytes yet
  uint32_t value = 0;
};

Extent needing(size_t bytes) { return Extent{0, bytes, 0}; }

// Tight's one-to-three-byte length at `at`.
Extent compactLength(std::span<const uint8_t> buf, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (buf.size() <= at + i) return needing(at + i + 1);
    const uint8_t b = buf[at + i];
    if (i == 2) return Extent{at + 3, 0, value | static_cast<uint32_t>(b) << 14};
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return Extent{at + i + 1, 0, value};
  }
  return needing(at + 3);  // not reached
}

// The end of a Tight rectangle's data that starts at `at`.
Result<Extent> tightRectEnd(std::span<const uint8_t> buf, size_t at, RfbRect& rect, int tpixel) {
  if (buf.size() <= at) return needing(at + 1);
  const uint8_t control = buf[at++];
  const size_t w = static_cast<size_t>(rect.w);
  const size_t h = static_cast<size_t>(rect.h);
  const size_t px = static_cast<size_t>(tpixel);
  if ((control >> 4) == 0x8) {
    rect.tight = TightMethod::Fill;
    return Extent{at + px, 0, 0};
  }
  if ((control >> 4) == 0x9) {
    rect.tight = TightMethod::Jpeg;
    Extent length = compactLength(buf, at);
    if (length.need != 0) return length;
    return Extent{length.end + length.value, 0, 0};
  }
  if ((control & 0x80) != 0) {
    return Error("invalid Tight compression control " + std::to_string(control));
  }
  rect.tight = TightMethod::Copy;
  if ((control & 0x40) != 0) {
    if (buf.size() <= at) return needing(at + 1);
    const uint8_t filter = buf[at++];
    if (filter == 1) {
      rect.tight = TightMethod::Palette;
    } else if (filter == 2) {
      rect.tight = TightMethod::Gradient;
    } else if (filter != 0) {
      return Error("invalid Tight filter " + std::to_string(filter));
    }
  }
  size_t dataSize = w * h * px;
  if (rect.tight == TightMethod::Palette) {
    if (buf.size() <= at) return needing(at + 1);
    const size_t colours = static_cast<size_t>(buf[at]) + 1;
    at += 1 + colours * px;
    dataSize = colours == 2 ? (w + 7) / 8 * h : w * h;
  }
  if (dataSize < kTightMinToCompress) return Extent{at + dataSize, 0, 0};
  Extent length = compactLength(buf, at);
  if (length.need != 0) return length;
  return Extent{length.end + length.value, 0, 0};
}

Result<RfbParse> parseUpdate(std::span<const uint8_t> buf, const RfbPixelFormat& format) {
  constexpr size_t kHeader = 4;
  constexpr size_t kRectHeader = 12;
  if (buf.size() < kHeader) return RfbParse{std::nullopt, kHeader};
  const int count = be16(&buf[2]);
  RfbMessage message;
  size_t at = kHeader;
  for (int i = 0; i < count; ++i) {
    if (buf.size() < at + kRectHeader) return RfbParse{std::nullopt, at + kRectHeader};
    RfbRect rect;
    rect.x = be16(&buf[at]);
    rect.y = be16(&buf[at + 2]);
    rect.w = be16(&buf[at + 4]);
    rect.h = be16(&buf[at + 6]);
    rect.encoding = static_cast<int32_t>(be32(&buf[at + 8]));
    at += kRectHeader;
    if (rect.encoding == kRfbEncodingLastRect) break;
    switch (rect.encoding) {
      case kRfbEncodingRaw:
        at += static_cast<size_t>(rect.w) * static_cast<size_t>(rect.h) * (format.bitsPerPixel / 8);
        break;
      case kRfbEncodingCopyRect:
        at += 4;
        break;
      case kRfbEncodingTight: {
        auto end = tightRectEnd(buf, at, rect, tightPixelBytes(format));
        if (!end) return end.error();
        if (end->need != 0) return RfbParse{std::nullopt, end->need};
        at = end->end;
        break;
      }
      case kRfbEncodingDesktopSize:
        message.desktopSize = std::make_pair(rect.w, rect.h);
        continue;  // a pseudo-rectangle: no data, not a picture
      default:
        return Error("unsupported RFB encoding " + std::to_string(rect.encoding));
    }
    message.rects.push_back(rect);
  }
  if (buf.size() < at) return RfbParse{std::nullopt, at};
  message.type = RfbServerMessage::FramebufferUpdate;
  message.size = at;
  return RfbParse{std::move(message), 0};
}

Result<RfbParse> whole(RfbServerMessage type, size_t size, std::span<const uint8_t> buf) {
  if (buf.size() < size) return RfbParse{std::nullopt, size};
  RfbMessage message;
  message.type = type;
  message.size = size;
  return RfbParse{std::move(message), 0};
}

std::string hostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int tightPixelBytes(const RfbPixelFormat& f) {
  const bool packed =
      f.trueColour && f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
  return packed ? 3 : f.bitsPerPixel / 8;
}

Result<RfbParse> parseServerMessage(std::span<const uint8_t> buf, const RfbPixelFormat& format) {
  if (buf.empty()) return RfbParse{std::nullopt, 1};
  switch (buf[0]) {
    case 0:
      return parseUpdate(buf, format);
    case 1: {
      if (buf.size() < 6) return RfbParse{std::nullopt, 6};
      return whole(RfbServerMessage::SetColourMapEntries, 6 + 6 * static_cast<size_t>(be16(&buf[4])), buf);
    }
    case 2:
      return whole(RfbServerMessage::Bell, 1, buf);
    case 3: {
      if (buf.size() < 8) return RfbParse{std::nullopt, 8};
      const uint32_t length = be32(&buf[4]);
      // A negative length is the extended clipboard, which this client never asks for.
      if ((length & 0x80000000u) != 0) return Error("unexpected extended clipboard message");
      return whole(RfbServerMessage::ServerCutText, 8 + static_cast<size_t>(length), buf);
    }
    default:
      return Error("unsupported RFB server message type " + std::to_string(buf[0]));
  }
}

Result<std::unique_ptr<RfbClient>> RfbClient::connect(const std::string& host, int port, RfbOptions options,
                                                      std::function<void(const RfbUpdate&)> onUpdate) {
  if (options.qualityLevel > 9 || options.compressLevel > 9) return Error("RFB levels go from 0 to 9");
  auto dialled = net::dialTcp(hostPort(host, port), Clock::now() + kHandshakeTimeout);
  if (!dialled) return Error::wrap("rfb connect: ", dialled.error());
  std::unique_ptr<net::TcpConn> conn = std::move(*dialled);
  // Viewers switch off send coalescing so input goes out at once.
  (void)conn->setNoDelay(true);
  conn->setDeadline(Clock::now() + kHandshakeTimeout);

  int64_t received = 0;
  auto readExactly = [&](size_t n) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(n);
    if (n == 0) return out;
    if (auto e = net::readFull(*conn, out)) return Error::wrap("rfb handshake: ", e);
    received += static_cast<int64_t>(n);
    return out;
  };
  auto readReason = [&]() -> std::string {
    auto length = readExactly(4);
    if (!length) return length.error().message();
    auto text = readExactly(std::min<uint32_t>(be32(length->data()), kMaxNameLength));
    return text ? std::string(text->begin(), text->end()) : text.error().message();
  };
  auto send = [&](const std::vector<uint8_t>& bytes) { return conn->write(bytes); };

  auto version = readExactly(12);
  if (!version) return version.error();
  const std::string serverVersion(version->begin(), version->end());
  if (serverVersion.rfind("RFB 003.", 0) != 0 || serverVersion.substr(8, 3) < "008") {
    return Error("rfb: the server does not speak RFB 3.8: " + serverVersion.substr(0, 11));
  }
  const std::string ours = "RFB 003.008\n";
  if (auto e = send(std::vector<uint8_t>(ours.begin(), ours.end()))) return e;

  auto typeCount = readExactly(1);
  if (!typeCount) return typeCount.error();
  if ((*typeCount)[0] == 0) return Error("rfb: the server refused the connection: " + readReason());
  auto types = readExactly((*typeCount)[0]);
  if (!types) return types.error();
  if (std::find(types->begin(), types->end(), kSecurityNone) == types->end()) {
    return Error("rfb: the server does not offer security type None");
  }
  if (auto e = send({kSecurityNone})) return e;
  auto result = readExactly(4);
  if (!result) return result.error();
  if (be32(result->data()) != 0) return Error("rfb: security failed: " + readReason());
  if (auto e = send({1})) return e;  // shared: other viewers stay connected

  auto init = readExactly(24);
  if (!init) return init.error();
  const uint32_t nameLength = be32(&(*init)[20]);
  if (nameLength > kMaxNameLength) return Error("rfb: desktop name too long");
  auto name = readExactly(nameLength);
  if (!name) return name.error();

  std::unique_ptr<RfbClient> client(new RfbClient(std::move(conn), std::move(onUpdate)));
  client->width_ = be16(&(*init)[0]);
  client->height_ = be16(&(*init)[2]);
  client->name_.assign(name->begin(), name->end());
  client->bytesReceived_ = received;
  client->messageBytes_ = received;

  const RfbPixelFormat& f = client->format_;
  std::vector<uint8_t> setup = {0,
                                0,
                                0,
                                0,
                                f.bitsPerPixel,
                                f.depth,
                                f.bigEndian ? uint8_t{1} : uint8_t{0},
                                f.trueColour ? uint8_t{1} : uint8_t{0}};
  put16(setup, f.redMax);
  put16(setup, f.greenMax);
  put16(setup, f.blueMax);
  setup.insert(setup.end(), {f.redShift, f.greenShift, f.blueShift, 0, 0, 0});

  std::vector<int32_t> encodings = {kRfbEncodingTight, kRfbEncodingCopyRect, kRfbEncodingLastRect,
                                    kRfbEncodingDesktopSize};
  if (options.qualityLevel >= 0) encodings.push_back(-32 + options.qualityLevel);
  if (options.compressLevel >= 0) encodings.push_back(-256 + options.compressLevel);
  setup.insert(setup.end(), {2, 0});
  put16(setup, static_cast<uint32_t>(encodings.size()));
  for (int32_t e : encodings) put32(setup, static_cast<uint32_t>(e));
  const std::vector<uint8_t> request = client->updateRequest(false);
  setup.insert(setup.end(), request.begin(), request.end());
  if (auto e = client->conn_->write(setup)) return Error::wrap("rfb setup: ", e);
  client->conn_->setDeadline({});

  client->reader_ = std::thread([c = client.get()] { c->readLoop(); });
  client->writer_ = std::thread([c = client.get()] { c->writeLoop(); });
  return client;
}

RfbClient::RfbClient(std::unique_ptr<net::TcpConn> conn, std::function<void(const RfbUpdate&)> onUpdate)
    : conn_(std::move(conn)), onUpdate_(std::move(onUpdate)) {}

RfbClient::~RfbClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  (void)conn_->close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

std::vector<uint8_t> RfbClient::updateRequest(bool incremental) const {
  std::vector<uint8_t> out = {3, incremental ? uint8_t{1} : uint8_t{0}, 0, 0, 0, 0};
  put16(out, static_cast<uint32_t>(width_.load()));
  put16(out, static_cast<uint32_t>(height_.load()));
  return out;
}

Error RfbClient::sendKey(uint32_t keysym, bool down) {
  std::vector<uint8_t> out = {4, down ? uint8_t{1} : uint8_t{0}, 0, 0};
  put32(out, keysym);
  queue(std::move(out));
  return failure();
}

Error RfbClient::sendPointer(int x, int y, uint8_t buttonMask) {
  std::vector<uint8_t> out = {5, buttonMask};
  put16(out, static_cast<uint32_t>(std::clamp(x, 0, 0xffff)));
  put16(out, static_cast<uint32_t>(std::clamp(y, 0, 0xffff)));
  queue(std::move(out));
  return failure();
}

Error RfbClient::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void RfbClient::queue(std::vector<uint8_t> message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    outgoing_.push_back(std::move(message));
  }
  wake_.notify_all();
}

void RfbClient::fail(const Error& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = error;
    stopped_ = true;
  }
  wake_.notify_all();
  (void)conn_->close();
}

void RfbClient::writeLoop() {
  for (;;) {
    std::vector<uint8_t> next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopped_ || !outgoing_.empty(); });
      if (stopped_) return;
      next = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    if (auto e = conn_->write(next)) {
      fail(Error::wrap("rfb write: ", e));
      return;
    }
  }
}

void RfbClient::readLoop() {
  std::vector<uint8_t> buffer(kReadChunk);
  size_t start = 0;   // first byte of the message being read
  size_t filled = 0;  // bytes in the buffer
  size_t need = 1;    // bytes from start before parsing can get further
  for (;;) {
    if (need > kMaxMessage) {
      fail(Error("rfb: server message of " + std::to_string(need) + " bytes is beyond reason"));
      return;
    }
    if (start > 0 && buffer.size() - filled < kReadChunk) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
    }
    buffer.resize(std::max({buffer.size(), filled + kReadChunk, start + need}));
    auto n = conn_->read(std::span<uint8_t>(buffer.data() + filled, buffer.size() - filled));
    if (!n) {
      fail(Error::wrap("rfb read: ", n.error()));
      return;
    }
    const auto arrived = Clock::now();
    filled += *n;
    bytesReceived_ += static_cast<int64_t>(*n);
    while (filled - start >= need) {
      auto parsed = parseServerMessage(std::span<const uint8_t>(buffer.data() + start, filled - start), format_);
      if (!parsed) {
        fail(Error::wrap("rfb: ", parsed.error()));
        return;
      }
      if (!parsed->message) {
        need = parsed->needBytes;
        break;
      }
      RfbMessage& message = *parsed->message;
      start += message.size;
      need = 1;
      messageBytes_ += static_cast<int64_t>(message.size);
      if (message.desktopSize) {
        width_ = message.desktopSize->first;
        height_ = message.desktopSize->second;
      }
      if (message.type != RfbServerMessage::FramebufferUpdate) continue;
      // Back to back: the next request leaves before anyone looks at this update.
      queue(updateRequest(true));
      ++updates_;
      if (onUpdate_) {
        onUpdate_(RfbUpdate{arrived, std::move(message.rects), static_cast<int64_t>(message.size)});
      }
    }
    if (start == filled) start = filled = 0;
  }
}

}  // namespace wendlo::bench
