#include "crypto/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "support/hex.hpp"

namespace wendlo::crypto {
namespace {

using testing::fromHex;

template <size_t N>
std::array<uint8_t, N> arrayFromHex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  auto bytes = fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(DeviceID, ZeroKeyHasTheDocumentedShape) {
  const PublicKey zero{};
  const std::string id = deviceIDFromPublicKey(zero);
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(id.substr(0, 4), "ZVK-");
  EXPECT_EQ(id[3], '-');
  EXPECT_EQ(id[9], '-');
  EXPECT_EQ(id[15], '-');
  for (size_t i = 4; i < id.size(); ++i) {
    if (i == 9 || i == 15) continue;
    char c = id[i];
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << id;
  }
  EXPECT_EQ(id, deviceIDFromPublicKey(zero));
  // Computed independently: base32 of the first 10 bytes of SHA-256 of 32 zero bytes.
  EXPECT_EQ(id, "ZVK-MZUHV-LPYMK-6XO3EP");
}

TEST(DeviceID, DifferentKeysDifferentIDs) {
  PublicKey a{}, b{};
  b[31] = 1;
  EXPECT_NE(deviceIDFromPublicKey(a), deviceIDFromPublicKey(b));
}

TEST(Fingerprint, LowerCaseHexPairsJoinedByColons) {
  // SHA-256("abc") is ba7816bf...15ad.
  const std::string fp = fingerprintDER(asBytes("abc"));
  EXPECT_EQ(fp, "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad");
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ':'), 31);
  const std::string empty = fingerprintDER({});
  EXPECT_EQ(empty.substr(0, 11), "e3:b0:c4:42");
  EXPECT_EQ(empty.size(), 95u);
}

TEST(PublicKeyText, RoundTripsAndReportsErrors) {
  const auto key = arrayFromHex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string text = publicKeyText(key);
  EXPECT_EQ(text, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  ASSERT_EQ(text.size(), 43u);
  auto decoded = decodePublicKey(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, key);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Padding is not part of the form: the decoder's own error comes through unchanged.
      {text + "=", "illegal base64 data at input byte 43"},
      {std::string(44, 'A'), "invalid Ed25519 public key length"},  // 33 bytes
      {std::string(42, 'A'), "invalid Ed25519 public key length"},  // 31 bytes
      {"", "invalid Ed25519 public key length"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "illegal base64 data at input byte 13"},
  };
  for (const auto& c : cases) {
    auto r = decodePublicKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace wendlo::crypto
