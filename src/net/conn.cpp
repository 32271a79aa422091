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

namespace {

// The outermost of at most six layers, following inner(), that offers `can`; null if none.
Conn* firstLayerThat(Conn& conn, bool (Conn::*can)() const) {
  Conn* layer = &conn;
  for (int depth = 0; depth < 6 && layer != nullptr; ++depth) {
    if ((layer->*can)()) return layer;
    layer = layer->inner();
  }
  return nullptr;
}

}  // namespace

void enableLowLatencyConn(Conn& conn) {
  if (Conn* layer = firstLayerThat(conn, &Conn::hasNoDelay)) (void)layer->setNoDelay(true);
}

void limitUnsentConn(Conn& conn, int bytes) {
  if (Conn* layer = firstLayerThat(conn, &Conn::hasUnsentLimit)) (void)layer->setUnsentLimit(bytes);
}

std::optional<InFlight> inFlightConn(Conn& conn) {
  Conn* layer = firstLayerThat(conn, &Conn::hasInFlight);
  return layer != nullptr ? layer->inFlight() : std::nullopt;
}

}  // namespace wendlo::net
