#pragma once
// One side of a tunnel: a WebSocket client of this relay, or another instance's
// connection. Byte-stream view: reads return some bytes, writes send them whole.
//
// Threading: each end runs on its own strand; every operation may be called from
// any thread and is carried out on that strand, where its handler runs too. At most
// one read and one write may be in flight at a time.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

namespace wendlo::relay {

class TunnelEnd {
 public:
  using ReadHandler = std::function<void(boost::system::error_code, size_t)>;
  using WriteHandler = std::function<void(boost::system::error_code)>;

  virtual ~TunnelEnd() = default;
  virtual void readSome(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void write(boost::asio::const_buffer buffer, WriteHandler handler) = 0;
  // Ends the connection politely where the protocol has a way; idempotent.
  virtual void close() = 0;
};

}  // namespace wendlo::relay
