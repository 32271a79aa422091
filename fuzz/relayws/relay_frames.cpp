// Arbitrary bytes as what the relay sends after the upgrade: reading the connection
// yields bytes, the end of the stream or an error, never a crash; answers to pings and
// the close echo go to a connection that drops them.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "memory_conn.hpp"
#include "relayws/conn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A small limit so that the length checks are reachable with short inputs.
  wendlo::relayws::Conn conn(std::make_unique<wendlo::fuzzing::MemoryConn>(data + 1, size - 1), {}, data[0] & 1,
                             data[0] & 2 ? 64 : 0);
  uint8_t buffer[97];
  size_t total = 0;
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) break;
    total += *n;
  }
  if (total > size) std::abort();
  return 0;
}
