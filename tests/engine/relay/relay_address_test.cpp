#include "engine/relay/relay_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/relay/relay_rules.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::engine {
namespace {

constexpr std::string_view kLegacy = "old-relay.example.net";
const std::string kToken32(32, 'a');
const std::string kToken128 = std::string(64, 'Z') + std::string(63, '9') + "_";

TEST(NormalizeRelayURL, EveryStepAndItsText) {
  const std::string incomplete = "the Internet relay address is incomplete or contains unsupported options";
  const std::string characters = "the Internet relay address contains invalid characters";
  const std::string legacy = "the previous default public relay is not available; enter your self-hosted relay address";
  const std::string tokenLength = "the private relay token after # must contain 32 to 128 characters";
  const std::string tokenCharacters = "the private relay token contains invalid characters";
  const std::string scheme = "the Internet relay must begin with wss:// or ws://";
  struct Case {
    std::string typed;
    std::string normalized;  // empty when refused
    std::string error;
  };
  const Case cases[] = {
      {"relay.example.com:8443", "wss://relay.example.com:8443/relay", ""},
      {"  relay.example.com \n", "wss://relay.example.com/relay", ""},
      {"WSS://Relay.Example.COM/Custom", "wss://Relay.Example.COM/Custom", ""},
      {"Ws://host/", "ws://host/relay", ""},
      {"ws://host:8080/a/b/", "ws://host:8080/a/b/", ""},
      {"wss://[::1]:9000", "wss://[::1]:9000/relay", ""},
      {"wss://host/a%20b%2F", "", characters},
      {"wss://host/x%41y", "wss://host/x%41y", ""},
      {"wss://host?", "wss://host/relay", ""},
      {"wss://host/relay#" + kToken32, "wss://host/relay#" + kToken32, ""},
      {"host#" + kToken128, "wss://host/relay#" + kToken128, ""},
      {"wss://host#%41" + kToken32.substr(1), "wss://host/relay#A" + kToken32.substr(1), ""},
      {"wss://host#", "wss://host/relay", ""},
      {"", "", "enter an Internet relay address"},
      {" \t ", "", "enter an Internet relay address"},
      {"http://host/relay", "", scheme},
      {"https://host", "", scheme},
      {"ftp://host", "", scheme},
      {"wss://user@host/relay", "", incomplete},
      {"wss://user:secret@host", "", incomplete},
      {"wss://host/relay?room=1", "", incomplete},
      {"wss://:443/relay", "", incomplete},
      {"wss:///relay", "", incomplete},
      {"wss://host/re lay", "", characters},
      {"wss://ho st/relay", "", characters},
      {"wss://host/%zz", "", "the Internet relay address is invalid"},
      {"wss://host/a\tb", "", "the Internet relay address is invalid"},
      {"wss://ho%41st/relay", "", "the Internet relay address is invalid"},
      {"wss://host:port/relay", "", "the Internet relay address is invalid"},
      {"wss://[::1/relay", "", "the Internet relay address is invalid"},
      {"://host", "", "the Internet relay address is invalid"},
      {"wss://host#" + kToken32.substr(1), "", tokenLength},
      {"wss://host#" + kToken128 + "x", "", tokenLength},
      {"wss://host#" + kToken32 + ".", "", tokenCharacters},
      {"wss://host#" + kToken32 + "+", "", tokenCharacters},
      {"wss://host#" + kToken32.substr(2) + "é", "", tokenCharacters},
      {"old-relay.example.net", "", legacy},
      {"WSS://OLD-RELAY.Example.NET:443/relay#" + kToken32, "", legacy},
      {"ws://old-relay.example.net/other", "", legacy},
      {"wss://new-relay.example.net", "wss://new-relay.example.net/relay", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeRelayURL(c.typed, kLegacy);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
      EXPECT_EQ(*got, c.normalized) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.typed;
    }
  }
}

TEST(NormalizeRelayURL, OptionalFormAcceptsBlank) {
  auto blank = normalizeOptionalRelayURL("  ", kLegacy);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  auto legacy = normalizeOptionalRelayURL("old-relay.example.net:9", kLegacy);
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(isLegacyBrokenRelayURL("https://Old-Relay.example.net/x?y", kLegacy));
  EXPECT_FALSE(isLegacyBrokenRelayURL("", kLegacy));
  EXPECT_FALSE(isLegacyBrokenRelayURL("wss://old-relay.example.net.other", kLegacy));
  auto scheme = normalizeOptionalRelayURL("http://host", kLegacy);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "the Internet relay must begin with wss:// or ws://");
}

TEST(RelayAddress, SplitsIntoDialURLAndToken) {
  auto dial = relayConnectionURL("relay.example.com:8443/r#" + kToken32);
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ(*dial, "wss://relay.example.com:8443/r");
  EXPECT_EQ(relayAccessToken("wss://relay.example.com:8443/r#" + kToken32), kToken32);
  EXPECT_EQ(relayAccessToken("wss://relay.example.com/relay"), "");
  EXPECT_EQ(relayAccessToken("wss://relay.example.com/%zz#" + kToken32), "");
  auto refused = relayConnectionURL("http://relay.example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the Internet relay must begin with wss:// or ws://");
}

TEST(RelayAddress, StoreWithThisBuildsRulesKeepsTheNormalForm) {
  testing::TempFolder folder;
  testing::MemoryKeyStore keys;
  ConfigStoreOptions options;
  options.configDir = folder.path();
  options.keyStore = &keys;
  options.relay = relayRulesOfThisBuild();
  auto store = NewConfigStore(options);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_FALSE((*store)->SetRelayURL("Relay.Example.COM:8443"));
  EXPECT_EQ((*store)->Snapshot().RelayURL, "wss://Relay.Example.COM:8443/relay");
  Error refused = (*store)->SetRelayURL("http://relay.example.com");
  EXPECT_EQ(refused.message(), "the Internet relay must begin with wss:// or ws://");
  EXPECT_EQ((*store)->Snapshot().RelayURL, "wss://Relay.Example.COM:8443/relay");
}

}  // namespace
}  // namespace wendlo::engine
