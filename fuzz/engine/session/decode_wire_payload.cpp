// Any received payload: decoding never crashes, and a decoded screen payload stays inside
// the buffer it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/session/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendlo::engine;
  auto payload = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  WireMessage message;
  wendlo::Error error = decodeWirePayload(payload, message);
  if (!error && (message.Type == "frame" || message.Type == "tiles") && !payload->empty() && payload->at(0) != '{') {
    const uint8_t* begin = payload->data();
    if (message.Frame.data() < begin || message.Frame.data() + message.Frame.size() > begin + payload->size()) {
      std::abort();
    }
  }
  if (!error) (void)encodeWireMessage(message);
  return 0;
}
