#pragma once
// A Conn for fuzz targets: reads hand out the input in pieces whose sizes the input's
// first byte picks, then end of stream; writes are accepted and dropped.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "net/conn.hpp"

namespace wendlo::fuzzing {

class MemoryConn final : public net::Conn {
 public:
  MemoryConn(const uint8_t* data, size_t size) : piece_(size > 0 ? data[0] % 17 + 1 : 1), data_(data), size_(size) {}

  Result<size_t> read(std::span<uint8_t> buffer) override {
    if (closed_) return errClosed();
    if (at_ >= size_) return errEndOfStream();
    const size_t n = std::min({buffer.size(), size_ - at_, piece_});
    std::memcpy(buffer.data(), data_ + at_, n);
    at_ += n;
    return n;
  }
  Error write(std::span<const uint8_t>) override { return closed_ ? errClosed() : Error(); }
  Error close() override {
    closed_ = true;
    return {};
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }

 private:
  const size_t piece_;
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace wendlo::fuzzing
