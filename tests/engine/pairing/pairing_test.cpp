#include "engine/pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"

namespace wendlo::engine {
namespace {

using namespace std::chrono;

TEST(PairCode, DrawnFromFourBigEndianBytes) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    std::string code;
  };
  const Case cases[] = {
      {{0x00, 0x0F, 0x42, 0x40}, "000000"},  // exactly 1,000,000
      {{0x00, 0x00, 0x00, 0x2A}, "000042"}, {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
      {{0x00, 0x01, 0xE2, 0x40}, "123456"},  // big-endian, not little-endian
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},  // unsigned: 4294967295
  };
  for (const auto& c : cases) EXPECT_EQ(pairCodeFromBytes(c.bytes), c.code) << c.code;
}

TEST(PairCode, RandomDrawsAreValidCodes) {
  for (int i = 0; i < 50; ++i) {
    auto code = randomPairCode();
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(code->size(), 6u);
    EXPECT_TRUE(validPairCode(*code)) << *code;
  }
}

TEST(PairCode, NormalisationAndValidity) {
  struct Case {
    std::string input;
    std::string normalised;
    bool valid;
  };
  const Case cases[] = {
      {"123456", "123456", true},
      {"123-456", "123456", true},
      {"  123 456  ", "123456", true},
      {"12\t3456", "123456", true},
      {"\r\n123456\n", "123456", true},
      {"1-2-3 4-5-6", "123456", true},
      {"000042", "000042", true},
      {"12345", "12345", false},
      {"1234567", "1234567", false},
      {"12345a", "12345a", false},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
       "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", false},  // full-width 123456
      {"123\v456", "123\v456", false},  // only the listed separators are dropped inside
      {"", "", false},
      {"------", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePairCode(c.input), c.normalised) << c.input;
    EXPECT_EQ(validPairCode(c.input), c.valid) << c.input;
  }
}

TEST(PairCode, DisplayForm) {
  struct Case {
    std::string code;
    std::string shown;
  };
  const Case cases[] = {
      {"000042", "000-042"}, {"123456", "123-456"},  {" 123-456 ", "123-456"},
      {"12345", "12345"},    {"1234567", "1234567"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayPairCode(c.code), c.shown) << c.code;
}

TEST(PairCode, ValidForOneHundredCalendarYears) {
  auto at = [](year_month_day day, milliseconds time) { return sys_days{day} + time; };
  const auto timeOfDay = hours{12} + minutes{34} + seconds{56} + milliseconds{789};
  EXPECT_EQ(pairingCodeValidUntil(at(2024y / May / 1, timeOfDay)), at(2124y / May / 1, timeOfDay));
  // 2100 is not a leap year: the day rolls over to 1 March.
  EXPECT_EQ(pairingCodeValidUntil(at(2000y / February / 29, seconds{1})), at(2100y / March / 1, seconds{1}));

  const auto before = system_clock::now();
  const auto until = pairingCodeValidUntil();
  EXPECT_GT(until, before + years{99});
  EXPECT_LT(until, system_clock::now() + years{101});
}

TEST(Nonce, ThirtyTwoRandomBytesAsBase64Url) {
  auto first = randomNonce();
  auto second = randomNonce();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 43u);
  auto bytes = base64UrlDecode(*first);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(*first, *second);
}

// Known answers computed independently of this code.
class Handshake : public ::testing::Test {
 protected:
  static crypto::PublicKey key(uint8_t first) {
    crypto::PublicKey k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
  }
  const std::string nonce = "bm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm8";
  const crypto::PublicKey hostKey = key(0x00);        // AAECAwQF…
  const crypto::PublicKey controllerKey = key(0xE0);  // 4OHi4-Tl…
  const std::string hostText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string controllerText = "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8";
  const std::string clientProof = "ChiHzAA4V-GoOgmgKUZ6NZNm487LSiAwYV_0HtT0F18";  // code 123456
  const std::string serverProof = "Z1Ud9vJ37FhUeE88fzmTh5nrFGB1wgpQLmLUSB1h3iA";
};

TEST_F(Handshake, TranscriptBytes) {
  auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  EXPECT_EQ(text(transcript("client", nonce, hostKey, controllerKey)),
            "zvk-remote-test-v1|client|" + nonce + "|" + hostText + "|" + controllerText);
  EXPECT_EQ(text(transcript("pair-server", nonce, hostKey, controllerKey)),
            "zvk-remote-test-v1|pair-server|" + nonce + "|" + hostText + "|" + controllerText);
}

TEST_F(Handshake, PairingProofKnownAnswers) {
  EXPECT_EQ(pairingProof("123456", "client", nonce, hostKey, controllerKey), clientProof);
  EXPECT_EQ(pairingProof("123-456", "client", nonce, hostKey, controllerKey), clientProof);
  EXPECT_EQ(pairingProof(" 123 456\n", "client", nonce, hostKey, controllerKey), clientProof);
  EXPECT_EQ(pairingProof("123456", "server", nonce, hostKey, controllerKey), serverProof);
}

TEST_F(Handshake, VerifyPairingProof) {
  struct Case {
    const char* name;
    std::string code;
    std::string proof;
    std::string role;
    bool ok;
  };
  const Case cases[] = {
      {"matching", "123456", clientProof, "client", true},
      {"code in display form", "123-456", clientProof, "client", true},
      {"other code", "123457", clientProof, "client", false},
      {"host's proof replayed as the controller's", "123456", serverProof, "client", false},
      {"empty", "123456", "", "client", false},
      {"not base64url", "123456", "!!!", "client", false},
      {"standard alphabet", "123456", "ChiHzAA4V+GoOgmgKUZ6NZNm487LSiAwYV/0HtT0F18", "client", false},
      {"padded", "123456", clientProof + "=", "client", false},
      {"truncated", "123456", clientProof.substr(0, 40), "client", false},
      {"extended", "123456", clientProof + "AAAA", "client", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyPairingProof(c.code, c.proof, c.role, nonce, hostKey, controllerKey), c.ok) << c.name;
  }
  EXPECT_FALSE(verifyPairingProof("123456", clientProof, "client", nonce + "x", hostKey, controllerKey));
  EXPECT_FALSE(verifyPairingProof("123456", clientProof, "client", nonce, controllerKey, hostKey));
}

TEST_F(Handshake, SignatureKnownAnswer) {
  // RFC 8032 test 1 key: seed followed by public key.
  const std::string hex =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  crypto::PrivateKey privateKey;
  for (size_t i = 0; i < privateKey.size(); ++i) {
    privateKey[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  const auto publicKey = crypto::publicKeyOf(privateKey);
  const std::string expected = "zv-yDfdFPBkJm7zo9-acXX5ujdfKuYoJmadJV9YaG1mX_FiBIDFuG3LOHp9rx3cVk-CQydxxummWFqizhVeHAA";
  auto signature = signTranscript(privateKey, "server", nonce, hostKey, controllerKey);
  ASSERT_TRUE(signature.ok()) << signature.error().message();
  EXPECT_EQ(*signature, expected);
  EXPECT_TRUE(verifyTranscript(publicKey, expected, "server", nonce, hostKey, controllerKey));
}

TEST_F(Handshake, VerifyTranscriptRejects) {
  auto pair = crypto::generateKeyPair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  auto signed_ = signTranscript(pair->privateKey, "client", nonce, hostKey, controllerKey);
  ASSERT_TRUE(signed_.ok());
  const std::string good = *signed_;
  ASSERT_EQ(good.size(), 86u);
  ASSERT_TRUE(verifyTranscript(pair->publicKey, good, "client", nonce, hostKey, controllerKey));

  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  auto other = crypto::generateKeyPair();
  ASSERT_TRUE(other.ok());
  auto decoded = base64UrlDecode(good);
  ASSERT_TRUE(decoded.ok());
  const std::string shortSignature = base64UrlEncode(std::span(*decoded).first(63));

  EXPECT_FALSE(verifyTranscript(pair->publicKey, good, "server", nonce, hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, good, "client", nonce + "A", hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, good, "client", nonce, controllerKey, hostKey));
  EXPECT_FALSE(verifyTranscript(other->publicKey, good, "client", nonce, hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, flipped, "client", nonce, hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, shortSignature, "client", nonce, hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, good + "==", "client", nonce, hostKey, controllerKey));
  EXPECT_FALSE(verifyTranscript(pair->publicKey, "", "client", nonce, hostKey, controllerKey));
}

}  // namespace
}  // namespace wendlo::engine
