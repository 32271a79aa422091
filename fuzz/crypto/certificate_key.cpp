// Arbitrary bytes as a saved certificate and as a received public-key text: each must give
// a value or an error, never a crash. The seed in corpus/certificate_key/ is a certificate
// of the program's own form, so mutations reach the key extraction, not only the DER reader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/certificate.hpp"
#include "crypto/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto key = wendlo::crypto::certificateEd25519Key(bytes);
  if (key && key->has_value()) (void)wendlo::crypto::deviceIDFromPublicKey(**key);

  auto decoded = wendlo::crypto::decodePublicKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded &&
      wendlo::crypto::publicKeyText(*decoded) != std::string_view(reinterpret_cast<const char*>(data), size)) {
    __builtin_trap();  // the text form is canonical: decoding and encoding again gives the same text
  }
  return 0;
}
