#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/digest.hpp"
#include "support/hex.hpp"

namespace wendlo::crypto {
namespace {

using testing::fromHex;

PrivateKey privateKeyFromHex(std::string_view seed, std::string_view pub) {
  PrivateKey key{};
  auto s = fromHex(seed), p = fromHex(pub);
  std::copy(s.begin(), s.end(), key.begin());
  std::copy(p.begin(), p.end(), key.begin() + 32);
  return key;
}

// RFC 8032, section 7.1: Ed25519 signatures are deterministic, so they must match exactly.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, pub, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const PrivateKey key = privateKeyFromHex(c.seed, c.pub);
    const auto message = fromHex(c.message);
    auto signature = sign(key, message);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(std::vector<uint8_t>(signature->begin(), signature->end()), fromHex(c.signature));
    EXPECT_TRUE(verify(publicKeyOf(key), message, *signature));
  }
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(publicKeyOf(pair->privateKey), pair->publicKey);
  auto other = generateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->publicKey, pair->publicKey);

  const auto message = asBytes("zvk-remote-test-v1|client|nonce");
  auto signature = sign(pair->privateKey, message);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_TRUE(verify(pair->publicKey, message, *signature));

  EXPECT_FALSE(verify(other->publicKey, message, *signature));
  EXPECT_FALSE(verify(pair->publicKey, asBytes("zvk-remote-test-v1|server|nonce"), *signature));
  Signature flipped = *signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(verify(pair->publicKey, message, flipped));
  EXPECT_FALSE(verify(pair->publicKey, message, std::span<const uint8_t>(*signature).first(63)));
  EXPECT_FALSE(verify(pair->publicKey, message, {}));
}

TEST(Ed25519, RefusesAKeyWhosePublicHalfDoesNotMatchItsSeed) {
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair);
  PrivateKey broken = pair->privateKey;
  broken[40] ^= 0x80;
  auto signature = sign(broken, asBytes("x"));
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), "Ed25519 private key does not match its public half");
}

TEST(RandomBytes, LengthAndVariety) {
  auto empty = randomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    auto bytes = randomBytes(16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Digest, Sha256AndHmacKnownVectors) {
  EXPECT_EQ(hexLower(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // RFC 4231 cases 1, 2 and 6, and the empty key and message.
  struct Case {
    std::vector<uint8_t> key;
    std::string message;
    std::string_view mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexLower(hmacSha256(c.key, asBytes(c.message))), c.mac) << c.message;
}

TEST(Digest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual(asBytes("abc"), asBytes("abc")));
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("ab")));
  EXPECT_FALSE(constantTimeEqual(asBytes(""), asBytes("a")));
}

}  // namespace
}  // namespace wendlo::crypto
