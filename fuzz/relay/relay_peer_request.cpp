// The line one relay instance sends another on the cluster port, before its secret is
// checked. The seed in corpus/relay_peer_request/ is a correctly signed line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/peer_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wendlo::relay::NonceCache nonces(1000, std::chrono::seconds(1'000'000'000));
  (void)wendlo::relay::checkPeerRequest(std::string_view(reinterpret_cast<const char*>(data), size),
                                        "fuzz-cluster-secret-0123456789", 1700000000,
                                        std::chrono::seconds(1'000'000'000), nonces);
  return 0;
}
