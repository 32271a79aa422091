// A peer that sends arbitrary bytes: receive reads frame after frame until an error, and
// never crashes or hangs.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/session/framed.hpp"
#include "net/conn.hpp"

namespace {

// Serves the fuzzer's bytes in small pieces, then the end of the stream; writes are dropped.
class InputConn final : public wendlo::net::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data, size) {}

  wendlo::Result<size_t> read(std::span<uint8_t> buffer) override {
    if (closed_) return wendlo::errClosed();
    if (pos_ == data_.size()) return wendlo::errEndOfStream();
    // The first byte after each read picks the next chunk size, so short reads get covered.
    size_t n = std::min({buffer.size(), data_.size() - pos_, size_t{1} + data_[pos_] % 7 * 300});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  wendlo::Error write(std::span<const uint8_t>) override { return closed_ ? wendlo::errClosed() : wendlo::Error(); }
  wendlo::Error close() override {
    closed_ = true;
    return {};
  }
  void setReadDeadline(wendlo::net::Deadline) override {}
  void setWriteDeadline(wendlo::net::Deadline) override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendlo::engine;
  auto framed = newFramedConn(std::make_shared<InputConn>(data, size));
  for (;;) {
    WireMessage message;
    wendlo::Error error = framed->receive(message);
    // A payload the decoder refuses was still read whole, so the next frame can follow.
    if (error.is(wendlo::ErrorKind::EndOfStream) || error.message() == errIncomingTooLarge().message()) break;
  }
  framed->fail(wendlo::errClosed());
  return 0;
}
