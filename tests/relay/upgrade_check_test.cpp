/*
 * Tests the relay's request checks: checkSignedRequest on the signed relay headers,
 * checkAccessToken against a parsed token list, and the path and header-token matchers. Requests
 * come from the client's own SignedHeaders signer and are then altered one way each, so every
 * refusal reason traces to one fault. checkSignedRequest takes the fields, the request path, the
 * allowed skew, the current time and a NonceCache. Most cases get a fresh cache, so a repeated
 * nonce matters only in the replay test.
 */
#include "relay/upgrade_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/identity.hpp"
#include "relayauth/names.hpp"
#include "relayauth/signed_headers.hpp"

namespace wendlo::relay {
namespace {

using namespace std::chrono_literals;

// Fixed current time in Unix seconds, so skew cases are exact offsets from it.
constexpr int64_t kNow = 1700000000;
// Upper case; the lower-case copy below must be refused.
const std::string kTargetID = "ZVK-MZUHV-LPYMK-6XO3EP";

// Headers as the program's own client signs them, with one change applied.
struct Request {
  relayauth::HeaderMap headers;
  std::string path = "/relay";

  // Builds SignedFields in the struct's order; a header that is missing or repeated becomes
  // nullopt, which is how a doubled nonce ends up as missing_headers.
  SignedFields fields() const {
    auto get = [&](std::string_view name) -> std::optional<std::string_view> {
      auto it = headers.find(std::string(name));
      if (it == headers.end() || it->second.size() != 1) return std::nullopt;
      return it->second.front();
    };
    using namespace relayauth;
    return {get(kHeaderRole),      get(kHeaderDeviceID), get(kHeaderPublicKey), get(kHeaderTarget),
            get(kHeaderTimestamp), get(kHeaderNonce),    get(kHeaderSignature)};
  }
};

Request signedRequest(const std::string& role, const std::string& target, int64_t timestamp = kNow) {
  // One key pair per test run, shared by every signedRequest call.
  static const auto keys = *crypto::generateKeyPair();
  // The signing time is the caller's, not the wall clock, so offsets from kNow are exact.
  auto headers = relayauth::SignedHeaders(keys.privateKey, keys.publicKey, role, target, "/relay",
                                          std::chrono::system_clock::time_point(std::chrono::seconds(timestamp)));
  EXPECT_TRUE(headers.ok());
  return Request{*headers};
}

std::string reasonOf(const std::variant<Admission, Refusal>& result) {
  // Reduces a result to its refusal reason, or "admitted", so each case compares one string.
  return std::holds_alternative<Refusal>(result) ? std::get<Refusal>(result).reason : "admitted";
}

TEST(CheckSignedRequest, AdmitsSignedHostAndController) {
  NonceCache nonces(100, 300s);
  auto host = checkSignedRequest(signedRequest("host", "").fields(), "/relay", 300s, kNow, nonces);
  ASSERT_TRUE(std::holds_alternative<Admission>(host)) << reasonOf(host);
  EXPECT_TRUE(std::get<Admission>(host).host);

  auto controller = checkSignedRequest(signedRequest("controller", kTargetID).fields(), "/relay", 300s, kNow, nonces);
  ASSERT_TRUE(std::holds_alternative<Admission>(controller)) << reasonOf(controller);
  EXPECT_FALSE(std::get<Admission>(controller).host);
  EXPECT_EQ(std::get<Admission>(controller).target, kTargetID);
}

TEST(CheckSignedRequest, RefusesEachFaultWithItsReason) {
  using Change = std::function<void(Request&)>;
  auto set = [](std::string_view name, std::string value) {
    // Replaces the header with a single value, so it stays present exactly once.
    return [name, value](Request& r) { r.headers[std::string(name)] = {value}; };
  };
  auto drop = [](std::string_view name) { return [name](Request& r) { r.headers.erase(std::string(name)); }; };
  const auto other = *crypto::generateKeyPair();
  struct Case {
    const char* what;
    std::string role;
    Change change;
    std::string reason;
  };
  using namespace relayauth;
  // A field that parses but differs from what was signed only fails at the signature, e.g. a
  // timestamp moved to kNow+1 is well formed and within skew yet gives bad_signature. A foreign
  // public key under the original ID is caught earlier as device_id_mismatch.
  const std::vector<Case> cases = {
      {"untouched", "host", [](Request&) {}, "admitted"},
      {"no signature", "host", drop(kHeaderSignature), "missing_headers"},
      {"nonce twice", "host", [](Request& r) { r.headers[std::string(kHeaderNonce)].push_back("x"); },
       "missing_headers"},
      {"role in capitals", "host", set(kHeaderRole, "HOST"), "bad_role"},
      {"host with a target", "host", set(kHeaderTarget, kTargetID), "bad_target"},
      {"controller without target", "controller", drop(kHeaderTarget), "bad_target"},
      {"lower-case target", "controller", set(kHeaderTarget, "zvk-mzuhv-lpymk-6xo3ep"), "bad_target"},
      {"short key", "host", set(kHeaderPublicKey, "AAAA"), "bad_public_key"},
      {"key not base64url", "host", set(kHeaderPublicKey, std::string(43, '*')), "bad_public_key"},
      {"ID of another key", "host", set(kHeaderDeviceID, relayauth::DeviceID(other.publicKey)), "device_id_mismatch"},
      {"signed by another key", "host", set(kHeaderPublicKey, crypto::publicKeyText(other.publicKey)),
       "device_id_mismatch"},
      {"timestamp with sign", "host", set(kHeaderTimestamp, "+1700000000"), "bad_timestamp"},
      {"timestamp too long", "host", set(kHeaderTimestamp, std::string(40, '9')), "bad_timestamp"},
      {"timestamp moved", "host", set(kHeaderTimestamp, std::to_string(kNow + 1)), "bad_signature"},
      {"path changed", "host", [](Request& r) { r.path = "/relay/"; }, "bad_signature"},
      {"short nonce", "host", set(kHeaderNonce, "abc"), "bad_signature"},
  };
  for (const auto& c : cases) {
    NonceCache nonces(100, 300s);
    // Controllers need a target and hosts must have none, so the base request fits its role before
    // the change is applied.
    Request r = signedRequest(c.role, c.role == "controller" ? kTargetID : "");
    c.change(r);
    EXPECT_EQ(reasonOf(checkSignedRequest(r.fields(), r.path, 300s, kNow, nonces)), c.reason) << c.what;
  }
}

TEST(CheckSignedRequest, ClockSkewBoundsAndReplay) {
  struct Case {
    int64_t offset;
    std::string reason;
  };
  // Offsets of exactly ±300 s are admitted and ±301 s are refused, so the 300 s bound is
  // inclusive.
  for (const auto& c : std::vector<Case>{{-300, "admitted"}, {300, "admitted"}, {-301, "expired"}, {301, "expired"}}) {
    NonceCache nonces(100, 300s);
    auto r = signedRequest("host", "", kNow + c.offset);
    EXPECT_EQ(reasonOf(checkSignedRequest(r.fields(), r.path, 300s, kNow, nonces)), c.reason) << c.offset;
  }
  NonceCache nonces(100, 300s);
  auto r = signedRequest("host", "");
  EXPECT_EQ(reasonOf(checkSignedRequest(r.fields(), r.path, 300s, kNow, nonces)), "admitted");
  // The same nonce ten seconds later, still inside the window, is refused as reused.
  EXPECT_EQ(reasonOf(checkSignedRequest(r.fields(), r.path, 300s, kNow + 10, nonces)), "nonce_reused");
}

TEST(CheckAccessToken, ConfiguredTokensOnly) {
  // With no tokens configured nothing is refused: checkAccessToken returns no refusal even without
  // a token.
  const AccessTokens none;
  EXPECT_FALSE(checkAccessToken(none, std::nullopt));
  // Parsing skips the comment and blank lines and trims surrounding spaces and the carriage
  // return, leaving two tokens.
  const auto tokens = AccessTokens::parse("# comment\n\n  first-token  \r\nsecond-token\n");
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(checkAccessToken(tokens, "first-token"));
  EXPECT_FALSE(checkAccessToken(tokens, "second-token"));
  EXPECT_EQ(checkAccessToken(tokens, std::nullopt)->reason, "token_missing");
  // An empty token counts as missing, not wrong.
  EXPECT_EQ(checkAccessToken(tokens, "")->reason, "token_missing");
  EXPECT_EQ(checkAccessToken(tokens, "first-toke")->reason, "token_wrong");
  // Matching is exact: a prefix, a trailing space or the comment's text are all wrong.
  EXPECT_EQ(checkAccessToken(tokens, "first-token ")->reason, "token_wrong");
  EXPECT_EQ(checkAccessToken(tokens, "# comment")->reason, "token_wrong");
}

TEST(RequestRouting, PathAndHeaderTokens) {
  // The path must match exactly up to any query string; a trailing slash or different case is
  // another path.
  EXPECT_TRUE(targetsPath("/relay", "/relay"));
  EXPECT_TRUE(targetsPath("/relay?x=1", "/relay"));
  EXPECT_FALSE(targetsPath("/relay/", "/relay"));
  EXPECT_FALSE(targetsPath("/RELAY", "/relay"));
  // listsToken compares whole comma-separated tokens without regard to case, so "Upgrade" matches
  // "upgrade" but "zvk-relay-v10" does not match "zvk-relay-v1".
  EXPECT_TRUE(listsToken("chat, zvk-relay-v1", "zvk-relay-v1"));
  EXPECT_TRUE(listsToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(listsToken("zvk-relay-v10", "zvk-relay-v1"));
  EXPECT_FALSE(listsToken("", "zvk-relay-v1"));
}

}  // namespace
}  // namespace wendlo::relay
