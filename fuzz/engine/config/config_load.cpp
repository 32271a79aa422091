// Arbitrary bytes as config.json: the loader must return a value or an error, never crash.
// The seed in corpus/config_load/ belongs to the fixed key below, so mutations reach
// the identity checks and the repairs, not only the JSON decoder.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/config/config_json.hpp"
#include "engine/config/config_store.hpp"

namespace {

// A throwaway identity made for this target; every device ID maps to it.
class FixedKeyStore : public wendlo::platform::KeyStore {
 public:
  wendlo::Result<std::string> read(const std::string&) override {
    return std::string("HcaW_jaBX1cRgy_w2f_ASnoQ4x0cYE8fm4TTXW7m58YiHPTLoIItlxV4ivbpzHi17NLd5sAyRatGUO5-PZjAQA");
  }
  wendlo::Error write(const std::string&, const std::string&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FixedKeyStore keys;
  wendlo::engine::RelayRules relay;
  relay.builtIn = "wss://builtin.invalid/relay";
  (void)wendlo::engine::loadConfigBytes(bytes, keys, relay);

  // Whatever decodes must survive a save and load unchanged.
  auto decoded = wendlo::engine::decodeConfig(bytes);
  if (decoded.ok()) {
    auto encoded = wendlo::engine::encodeConfig(*decoded);
    if (!encoded.ok()) std::abort();
    auto again = wendlo::engine::decodeConfig(*encoded);
    if (!again.ok() || !(*again == *decoded)) std::abort();
  }
  return 0;
}
