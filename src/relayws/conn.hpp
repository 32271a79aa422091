#pragma once
// Conn: a relay WebSocket connection as a byte stream. Binary messages carry the bytes;
// message boundaries are not kept. Pings are answered and a close is echoed from inside
// read; writes go out as masked binary frames of at most 64 KiB.
//
// Threading: one reader and any number of writers at the same time, plus close(), the
// deadline setters and setNoDelay from any thread. readMu_ serialises readers, writeMu_
// whole frames, so a pong or close echo sent by the reader never lands inside a writer's
// frame. close() never waits for a writer stuck on a full link.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "relayws/frame.hpp"

namespace wendlo::relayws {

// Write pieces: each is one binary frame, far below the payload limit.
inline constexpr size_t kWritePiece = 64 * 1024;

class Conn final : public net::Conn {
 public:
  // raw carries the frames; leftover holds bytes that were read behind the upgrade
  // response, which come first. A client masks what it sends and refuses masked frames;
  // a server end does the opposite. maxPayload below 1 means kDefaultMaxPayload.
  Conn(std::unique_ptr<net::Conn> raw, std::vector<uint8_t> leftover, bool client, uint64_t maxPayload);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // errEndOfStream() once the peer's close frame was echoed; the frame errors of
  // FrameReader; the wrapped connection's errors unchanged.
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Error write(std::span<const uint8_t> bytes) override;
  // The first call sends a close frame if that can be done at once and closes the
  // wrapped connection; every call returns that close's result.
  Error close() override;
  void setReadDeadline(net::Deadline deadline) override { raw_->setReadDeadline(deadline); }
  void setWriteDeadline(net::Deadline deadline) override { raw_->setWriteDeadline(deadline); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }
  net::Conn* inner() override { return raw_.get(); }

  // Switches no-delay on the TCP connection under at most four TLS layers; success when
  // there is none.
  bool hasNoDelay() const override { return true; }
  Error setNoDelay(bool on) override;

 private:
  // Reads from the bytes left over from the upgrade, then from raw_ through a 4096-byte buffer.
  class BufferedReader final : public ByteSource {
   public:
    BufferedReader(net::Conn& raw, std::vector<uint8_t> leftover) : raw_(raw), buffer_(std::move(leftover)) {}
    Result<size_t> readSome(std::span<uint8_t> out) override;

   private:
    net::Conn& raw_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
  };

  Error sendFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);
  Error sendFrame(uint8_t opcode, std::span<const uint8_t> payload);

  const std::unique_ptr<net::Conn> raw_;
  const bool client_;
  const uint64_t max_;

  std::mutex readMu_;  // guards reader_, frames_, buf_ and pos_: one reader at a time
  BufferedReader reader_;
  FrameReader frames_;
  std::vector<uint8_t> buf_;  // the binary message being handed out
  size_t pos_ = 0;

  std::mutex writeMu_;  // held while one whole frame goes to raw_

  std::once_flag closeOnce_;
  Error closeErr_;  // written once inside closeOnce_
};

}  // namespace wendlo::relayws
