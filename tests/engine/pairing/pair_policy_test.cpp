/*
 * Checks authorizeController, which admits a controller's hello by trust, admits it by the current
 * pairing code, or fails with one of the three texts below. A stored trusted key must equal the
 * hello's public key text exactly, and it then admits without any code. A differing stored key
 * fails even with a right proof. Without trust, the held code must be non-empty and valid, and the
 * proof must be the client-side pairingProof of that code over this hello's nonce and both keys.
 */
#include "engine/pairing/pair_policy.hpp"

#include <gtest/gtest.h>

#include "engine/pairing/pairing.hpp"

namespace wendlo::engine {
namespace {

// The host's internal texts, spelled out here so a changed constant is noticed.
constexpr std::string_view keyMismatch = "trusted-device key mismatch";
constexpr std::string_view notTrusted = "this device is not trusted; use the current pairing code";
constexpr std::string_view noCode = "no pairing code is currently published";

class AuthorizeController : public ::testing::Test {
 protected:
  // A first-time controller answering the challenge with a proof of the code it was told.
  ControllerHello hello(const std::string& typedCode) const {
    ControllerHello h;
    h.heldCode = "123456";
    h.codeValid = true;
    h.nonce = nonce;
    h.hostKey = hostKey;
    h.controllerKey = controllerKey;
    h.helloPublicKey = controllerText;
    // An empty typed code leaves the proof empty, which gives a hello with no proof.
    h.helloProof = typedCode.empty() ? "" : pairingProof(typedCode, "client", nonce, hostKey, controllerKey);
    return h;
  }

  const std::string nonce = "bm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm8";
  const crypto::PublicKey hostKey{1, 2, 3};
  const crypto::PublicKey controllerKey{9, 8, 7};
  const std::string controllerText = "CQgHAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
};

TEST_F(AuthorizeController, Outcomes) {
  struct Case {
    const char* name;
    ControllerHello hello;
    std::optional<Admission> admitted;
    std::string_view error;
  };
  // Copies a hello and applies one change to it, so each case differs from the baseline in only
  // the fields it names.
  auto with = [](ControllerHello h, auto change) {
    change(h);
    return h;
  };
  const Case cases[] = {
      {"untrusted, right code", hello("123456"), Admission::byCode, {}},
      {"untrusted, code typed with hyphen", hello("123-456"), Admission::byCode, {}},
      {"untrusted, wrong code", hello("654321"), {}, notTrusted},
      {"untrusted, no proof", hello(""), {}, notTrusted},
      {"untrusted, host's proof reflected",
       with(hello(""),
            [&](auto& h) { h.helloProof = pairingProof("123456", "server", nonce, hostKey, controllerKey); }),
       {},
       notTrusted},
      {"untrusted, proof for another nonce",
       with(hello("123456"), [](auto& h) { h.nonce = "another-nonce"; }),
       {},
       notTrusted},
      {"untrusted, proof bound to another controller",
       with(hello("123456"), [](auto& h) { h.controllerKey[0] ^= 1; }),
       {},
       notTrusted},
      {"untrusted, code expired", with(hello("123456"), [](auto& h) { h.codeValid = false; }), {}, noCode},
      {"untrusted, no code held", with(hello(""), [](auto& h) { h.heldCode.clear(); }), {}, noCode},
      {"trusted, same key, no proof",
       with(hello(""), [&](auto& h) { h.trustedPublicKey = controllerText; }),
       Admission::byTrust,
       {}},
      {"trusted, same key, no code held",
       with(hello(""),
            [&](auto& h) {
              // Trust is checked before the code: with no code held and the code invalid, the
              // matching key still admits.
              h.trustedPublicKey = controllerText;
              h.heldCode.clear();
              h.codeValid = false;
            }),
       Admission::byTrust,
       {}},
      {"trusted, other key, right proof",
       with(hello("123456"), [](auto& h) { h.trustedPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }),
       {},
       keyMismatch},
      {"trusted, key differing only in padding",
       with(hello("123456"), [&](auto& h) { h.trustedPublicKey = controllerText + "="; }),
       {},
       keyMismatch},
  };
  for (const auto& c : cases) {
    // A server-role proof, another nonce or a flipped controller key byte each give notTrusted. An
    // expired code gives noCode even with a right proof.
    auto result = authorizeController(c.hello);
    if (c.admitted) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.admitted) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace wendlo::engine
