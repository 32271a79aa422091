#include "net/conn.hpp"

namespace wendlo::net {

Error readFull(Conn& conn, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = conn.read(buffer.subspan(done));
    if (!n) return n.error();
    done += *n;
  }
  return {};
}

void enableLowLatencyConn(Conn& conn) {
  Conn* layer = &conn;
  for (int depth = 0; depth < 6 && layer != nullptr; ++depth) {
    if (layer->hasNoDelay()) {
      (void)layer->setNoDelay(true);
      return;
    }
    layer = layer->inner();
  }
}

void limitUnsentConn(Conn& conn, int bytes) {
  Conn* layer = &conn;
  for (int depth = 0; depth < 6 && layer != nullptr; ++depth) {
    if (layer->hasUnsentLimit()) {
      (void)layer->setUnsentLimit(bytes);
      return;
    }
    layer = layer->inner();
  }
}

}  // namespace wendlo::net
