// Arbitrary bytes as the relay's answer to the upgrade request: the reader returns the
// bytes behind a valid 101 or an error, never a crash, and never holds more than its limits.

#include <cstdint>
#include <cstdlib>

#include "memory_conn.hpp"
#include "relayws/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  wendlo::fuzzing::MemoryConn conn(data, size);
  wendlo::relayws::UpgradeRequest request;
  request.path = "/relay";
  request.host = "relay.example";
  request.key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto leftover = wendlo::relayws::upgrade(conn, request);
  if (leftover && leftover->size() > size) std::abort();
  return 0;
}
