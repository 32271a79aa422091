/*
 * Checks the relay authentication helpers: device IDs derived from a public key, the canonical
 * request text, the signed header set and signature verification. Each signing test signs with a
 * freshly generated key pair at the fixed instant kNow. It then rebuilds the canonical text from
 * the returned headers, the way a receiving server would, and verifies the signature against that
 * text. The refusal cases fix which check fails first when several inputs are bad. The nonce test
 * shows that two calls with identical inputs still produce different headers.
 */
#include "relayauth/signed_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/identity.hpp"
#include "relayauth/device_id.hpp"
#include "relayauth/names.hpp"

namespace wendlo::relayauth {
namespace {

using namespace std::chrono_literals;

// A fixed instant so the timestamp header is predictable; below it is rendered as the text
// "1700000000".
const std::chrono::system_clock::time_point kNow{1700000000s};

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void.
crypto::KeyPair makeKeys() {
  auto keys = crypto::generateKeyPair();
  EXPECT_TRUE(keys.ok()) << keys.error().message();
  return *keys;
}

// Fetches the single value of a header; a header carrying several values is flagged, but the first
// value is still returned.
const std::string& one(const HeaderMap& headers, std::string_view name) {
  const auto& values = headers.at(std::string(name));
  EXPECT_EQ(values.size(), 1u) << name;
  return values.front();
}

// The text a server rebuilds from the received headers.
std::string rebuiltText(const HeaderMap& h, std::string_view path) {
  // Host requests carry no target header, so the empty string is used in its place, which gives
  // the empty fourth line seen in CanonicalText.
  const auto target = h.find(std::string(kHeaderTarget));
  return canonicalRequestText(one(h, kHeaderRole), one(h, kHeaderDeviceID),
                              target == h.end() ? "" : target->second.front(), one(h, kHeaderTimestamp),
                              one(h, kHeaderNonce), path);
}

// The relay's DeviceID must equal the identity module's form for the same key and must also pass
// the relay's own validator.
TEST(DeviceIDForRelay, MatchesTheIdentityFormAndValidates) {
  const auto keys = makeKeys();
  const std::string id = DeviceID(keys.publicKey);
  EXPECT_EQ(id, crypto::deviceIDFromPublicKey(keys.publicKey));
  EXPECT_TRUE(ValidDeviceID(id));
  EXPECT_EQ(DeviceID(crypto::PublicKey{}), "ZVK-MZUHV-LPYMK-6XO3EP");
}

TEST(DeviceIDForRelay, NormaliseAndValidate) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The 21- and 23-character cases show a valid ID is 22 characters long. The non-ASCII case is
  // also 22 bytes, so it is refused for its characters, not its length.
  const std::vector<Case> cases = {
      {"  zvk-mzuhv-lpymk-6xo3ep \t", true},
      {"ZVK-MZUHV-LPYMK-6XO3EP", true},
      {"ZVK-MZUH0-LPYMK-6XO3EP", false},  // 0, 1, 8, 9 are not base32
      {"ZVK-MZUH1-LPYMK-6XO3EP", false},
      {"ZVK-MZUHV-LPYM8-6XO3EP", false},
      {"ZVK-MZUHV-LPYMK-6XO3E9", false},
      {"ZVK-MZUHV-LPYMK-6XO3E", false},    // 21
      {"ZVK-MZUHV-LPYMK-6XO3EPA", false},  // 23
      {"ZVK-MZUHVL-PYMK-6XO3EP", false},   // "-" moved
      {"ZVKXMZUHV-LPYMK-6XO3EP", false},
      {"ZVK-MZUHV-LPYMK-6XO3É", false},  // non-ASCII, 22 bytes
      {"", false},
  };
  // The first case passes despite spaces, a tab and lower case, so ValidDeviceID applies the same
  // trimming and upper-casing as NormalizeDeviceID before it checks.
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceID(c.text), c.valid) << c.text;
  EXPECT_EQ(NormalizeDeviceID("  zvk-mzuhv-lpymk-6xo3ep \t"), "ZVK-MZUHV-LPYMK-6XO3EP");
}

// The lines are a fixed first line, then role, device ID, target, timestamp, nonce and path,
// joined by single newlines. An empty target still keeps its empty line, as in
// "ZVK-A\n\n1700000000", and a query string stays in the path as written.
TEST(CanonicalText, SevenLinesNoTrailingFeed) {
  EXPECT_EQ(canonicalRequestText("host", "ZVK-A", "", "1700000000", "NONCE", "/relay"),
            "zvk-relay-auth-v1\nhost\nZVK-A\n\n1700000000\nNONCE\n/relay");
  EXPECT_EQ(canonicalRequestText("controller", "ZVK-A", "ZVK-B", "1", "N", "/r?x=1"),
            "zvk-relay-auth-v1\ncontroller\nZVK-A\nZVK-B\n1\nN\n/r?x=1");
}

// The role " Host " is trimmed and lower-cased, and the valid target passed in is dropped, because
// host requests carry no target. That leaves six headers: role, device ID, public key, timestamp,
// nonce and signature.
TEST(SignedHeaders, HostRequestSignsTheCanonicalTextAndCarriesNoTarget) {
  const auto keys = makeKeys();
  auto headers = SignedHeaders(keys.privateKey, keys.publicKey, " Host ", "ZVK-MZUHV-LPYMK-6XO3EP", "/relay", kNow);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  const HeaderMap& h = *headers;

  EXPECT_EQ(h.size(), 6u);
  EXPECT_EQ(h.count(std::string(kHeaderTarget)), 0u);
  EXPECT_EQ(one(h, kHeaderRole), "host");
  EXPECT_EQ(one(h, kHeaderDeviceID), DeviceID(keys.publicKey));
  EXPECT_EQ(one(h, kHeaderPublicKey), crypto::publicKeyText(keys.publicKey));
  EXPECT_EQ(one(h, kHeaderPublicKey).size(), 43u);
  EXPECT_EQ(one(h, kHeaderTimestamp), "1700000000");
  EXPECT_EQ(one(h, kHeaderNonce).size(), kNonceTextLength);
  EXPECT_EQ(one(h, kHeaderSignature).size(), 86u);

  const std::string text = rebuiltText(h, "/relay");
  // Checks the rebuilt text in place: role, device ID, the empty target line, then the timestamp.
  EXPECT_NE(text.find("\nhost\n" + DeviceID(keys.publicKey) + "\n\n1700000000\n"), std::string::npos);
  // Verification succeeds only if the text rebuilt from the headers matches what SignedHeaders
  // signed byte for byte, including the path, which is supplied separately.
  EXPECT_TRUE(verifyRequestSignature(keys.publicKey, text, one(h, kHeaderSignature)));
}

// "CONTROLLER" is lower-cased, and the padded lower-case target is normalised before it is both
// sent and signed, so the server's rebuilt text still verifies.
TEST(SignedHeaders, ControllerRequestNormalisesItsTarget) {
  const auto keys = makeKeys();
  auto headers =
      SignedHeaders(keys.privateKey, keys.publicKey, "CONTROLLER", " zvk-mzuhv-lpymk-6xo3ep ", "/custom/path", kNow);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  EXPECT_EQ(one(*headers, kHeaderRole), "controller");
  EXPECT_EQ(one(*headers, kHeaderTarget), "ZVK-MZUHV-LPYMK-6XO3EP");
  EXPECT_TRUE(
      verifyRequestSignature(keys.publicKey, rebuiltText(*headers, "/custom/path"), one(*headers, kHeaderSignature)));
}

// Checks run in the order role, target, path, so each case reports its earliest bad field. "admin"
// with a bad path reports the role. A host with a garbage target reports the path, because host
// requests ignore the target. A path without a leading slash, an empty path, or one containing CR
// or LF is refused; a newline would otherwise add a line to the canonical text.
TEST(SignedHeaders, RefusalsComeInTheirOrder) {
  const auto keys = makeKeys();
  struct Case {
    std::string role, target, path, message;
  };
  const std::vector<Case> cases = {
      {"admin", "bad", "bad", "relay role must be host or controller"},
      {"", "", "/relay", "relay role must be host or controller"},
      // The target is checked before the path and before any random bytes are drawn.
      {"controller", "", "bad", "controller relay request requires a valid target computer ID"},
      {"controller", "ZVK-MZUHV-LPYMK-6XO3E", "/relay", "controller relay request requires a valid target computer ID"},
      {"host", "garbage is ignored", "relay", "invalid relay path"},
      {"host", "", "", "invalid relay path"},
      {"host", "", "/relay\r\nX: y", "invalid relay path"},
      {"controller", "ZVK-MZUHV-LPYMK-6XO3EP", "/re\nlay", "invalid relay path"},
  };
  for (const auto& c : cases) {
    auto headers = SignedHeaders(keys.privateKey, keys.publicKey, c.role, c.target, c.path, kNow);
    ASSERT_FALSE(headers.ok()) << c.role << " " << c.target << " " << c.path;
    EXPECT_EQ(headers.error().message(), c.message);
  }
}

// Key, role, path and instant are identical, yet both the nonce and the signature differ, so the
// nonce is what tells otherwise identical requests apart.
TEST(SignedHeaders, EachCallDrawsAFreshNonce) {
  const auto keys = makeKeys();
  auto a = SignedHeaders(keys.privateKey, keys.publicKey, "host", "", "/relay", kNow);
  auto b = SignedHeaders(keys.privateKey, keys.publicKey, "host", "", "/relay", kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(one(*a, kHeaderNonce), one(*b, kHeaderNonce));
  EXPECT_NE(one(*a, kHeaderSignature), one(*b, kHeaderSignature));
}

// Verification fails after any change: another key, a trailing slash or different case in the
// path, one altered character, or a signature one character short or long. Eighty-six '!'
// characters have the right length but are still refused, and so is the empty string.
TEST(VerifyRequestSignature, RejectsAnyChange) {
  const auto keys = makeKeys();
  const auto other = makeKeys();
  auto headers = SignedHeaders(keys.privateKey, keys.publicKey, "host", "", "/relay", kNow);
  ASSERT_TRUE(headers.ok());
  const std::string signature = one(*headers, kHeaderSignature);
  const std::string text = rebuiltText(*headers, "/relay");

  EXPECT_TRUE(verifyRequestSignature(keys.publicKey, text, signature));
  EXPECT_FALSE(verifyRequestSignature(other.publicKey, text, signature));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, rebuiltText(*headers, "/relay/"), signature));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, rebuiltText(*headers, "/RELAY"), signature));
  std::string flipped = signature;
  // Picks a replacement letter that differs from the current one, so the signature always changes
  // whatever character sits at index 10.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, text, flipped));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, text, signature.substr(0, 85)));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, text, signature + "A"));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, text, std::string(86, '!')));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, text, ""));
}

// The timestamp is whole seconds since the epoch, in decimal with no padding. The epoch gives "0",
// and 999 ms past kNow is truncated, not rounded, to "1700000000".
TEST(RequestTimestamp, WholeSecondsWithoutPadding) {
  EXPECT_EQ(requestTimestamp(std::chrono::system_clock::time_point{}), "0");
  EXPECT_EQ(requestTimestamp(kNow + 999ms), "1700000000");
}

}  // namespace
}  // namespace wendlo::relayauth
