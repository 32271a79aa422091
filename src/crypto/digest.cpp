#include "crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace wendlo::crypto {
namespace {

const uint8_t* dataOrEmpty(std::span<const uint8_t> bytes) {
  static const uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// Hashing fails only when memory runs out or the provider is missing. A made-up digest
// would let different inputs match (HMAC proofs, device IDs), so stop instead.
[[noreturn]] void digestUnavailable() { std::abort(); }

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    digestUnavailable();
  }
  return out;
}

std::array<uint8_t, 20> sha1(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int length = 0;
  if (EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != out.size()) {
    digestUnavailable();
  }
  return out;
}

Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Digest out{};
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, dataOrEmpty(key), key.size(), dataOrEmpty(message),
                message.size(), out.data(), out.size(), &length) == nullptr ||
      length != out.size()) {
    digestUnavailable();
  }
  return out;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(dataOrEmpty(a), dataOrEmpty(b), a.size()) == 0;
}

}  // namespace wendlo::crypto
