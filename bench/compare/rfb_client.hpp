#pragma once
// A small RFB 3.8 client for the side-by-side benchmark. It only finds message boundaries
// and counts: no pixel decoding, no zlib inflating. It asks for Tight with JPEG and keeps
// one update request outstanding: the next incremental request goes out as soon as an
// update has been read whole.
//
// Threading: connect() starts a reader task (reads, parses, requests the next update,
// calls onUpdate) and a writer task (the only one that writes to the socket; requests,
// keys and pointer events are queued for it). sendKey, sendPointer and the queries may
// be called from any thread. onUpdate runs on the reader task, so what it captures must
// outlive the client; the destructor closes the socket and joins both tasks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "net/tcp.hpp"

namespace wendlo::bench {

// How a Tight rectangle was sent; None for other encodings.
enum class TightMethod : uint8_t { None, Fill, Jpeg, Copy, Palette, Gradient };

struct RfbRect {
  int x = 0, y = 0, w = 0, h = 0;
  int32_t encoding = 0;
  TightMethod tight = TightMethod::None;
};

struct RfbUpdate {
  std::chrono::steady_clock::time_point arrived;  // when its last byte was read
  std::vector<RfbRect> rects;                     // pseudo-encodings left out
  int64_t bytes = 0;                              // whole message, header included
};

struct RfbOptions {
  // Level 7 asks the peer for JPEG quality 86, the nearest to Wendlo's starting quality 85.
  int qualityLevel = 7;   // Tight JPEG quality level 0..9 (pseudo-encoding -32+level); below 0: no JPEG
  int compressLevel = 2;  // Tight compression level pseudo-encoding -256+level (the usual viewer default)
};

inline constexpr int32_t kRfbEncodingRaw = 0;
inline constexpr int32_t kRfbEncodingCopyRect = 1;
inline constexpr int32_t kRfbEncodingTight = 7;
inline constexpr int32_t kRfbEncodingDesktopSize = -223;
inline constexpr int32_t kRfbEncodingLastRect = -224;

struct RfbPixelFormat {
  uint8_t bitsPerPixel = 32;
  uint8_t depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  uint16_t redMax = 255, greenMax = 255, blueMax = 255;
  uint8_t redShift = 16, greenShift = 8, blueShift = 0;
};

// Bytes of one Tight pixel: 3 for 32 bpp, depth 24 true colour with 8-bit channels,
// otherwise the format's bytes per pixel.
int tightPixelBytes(const RfbPixelFormat& format);

enum class RfbServerMessage : uint8_t { FramebufferUpdate = 0, SetColourMapEntries = 1, Bell = 2, ServerCutText = 3 };

struct RfbMessage {
  RfbServerMessage type = RfbServerMessage::FramebufferUpdate;
  size_t size = 0;                                 // whole message, header included
  std::vector<RfbRect> rects;                      // FramebufferUpdate: its rectangles, pseudo-encodings left out
  std::optional<std::pair<int, int>> desktopSize;  // new width and height from a DesktopSize rectangle
};

// One step of the parser: a whole message at the front of the buffer, or the number of
// bytes the buffer must hold at least before a new attempt can get further.
struct RfbParse {
  std::optional<RfbMessage> message;
  size_t needBytes = 0;
};

// Parses the server message at the front of `buffer`. Errors for message types and
// encodings it cannot measure (it only knows Raw, CopyRect, Tight, LastRect, DesktopSize).
Result<RfbParse> parseServerMessage(std::span<const uint8_t> buffer, const RfbPixelFormat& format);

class RfbClient {
 public:
  // Connects to host:port (RFB 3.8, security type None), reads ServerInit, sets a 32 bpp
  // true-colour format and the encodings, sends a full update request and starts the tasks.
  static Result<std::unique_ptr<RfbClient>> connect(const std::string& host, int port, RfbOptions options,
                                                    std::function<void(const RfbUpdate&)> onUpdate);
  ~RfbClient();
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;

  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  const std::string& desktopName() const { return name_; }

  Error sendKey(uint32_t keysym, bool down);
  Error sendPointer(int x, int y, uint8_t buttonMask);

  // Every byte read from the socket, the handshake included.
  int64_t bytesReceived() const { return bytesReceived_.load(); }
  // Bytes of whole messages found so far, the handshake included; equals bytesReceived()
  // whenever no message is half read.
  int64_t messageBytes() const { return messageBytes_.load(); }
  int64_t updates() const { return updates_.load(); }
  // The reader's or writer's error once the client stopped (empty while running).
  Error failure() const;

 private:
  RfbClient(std::unique_ptr<net::TcpConn> conn, std::function<void(const RfbUpdate&)> onUpdate);
  void readLoop();
  void writeLoop();
  void queue(std::vector<uint8_t> message);
  void fail(const Error& error);
  std::vector<uint8_t> updateRequest(bool incremental) const;

  std::unique_ptr<net::TcpConn> conn_;
  std::function<void(const RfbUpdate&)> onUpdate_;
  RfbPixelFormat format_;
  std::string name_;
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<int64_t> bytesReceived_{0};
  std::atomic<int64_t> messageBytes_{0};
  std::atomic<int64_t> updates_{0};

  mutable std::mutex mu_;  // guards outgoing_, stopped_ and failure_
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> outgoing_;
  bool stopped_ = false;
  Error failure_;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace wendlo::bench
