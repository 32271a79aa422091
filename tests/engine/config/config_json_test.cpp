#include "engine/config/config_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendlo::engine {
namespace {

using namespace std::chrono;

AppConfig fullConfig() {
  AppConfig cfg;
  cfg.Version = 1;
  cfg.DeviceName = "Studio \"A\"";
  cfg.DeviceID = "ZVK-AAAAA-BBBBB-CCCCCC";
  cfg.PublicKey = "pub";
  cfg.ProtectedPrivateKey = "opaque";
  cfg.CertificateDER = "ZGVy";
  cfg.ListenPort = 56321;
  cfg.RelayURL = "wss://relay.example/relay";
  cfg.StartListeningOnOpen = true;
  cfg.StartWithWindows = false;
  cfg.PinnedHostID = "ZVK-HOSTX-HOSTX-HOSTXX";
  cfg.TrustedDevices.push_back({.ID = "ZVK-HOSTX-HOSTX-HOSTXX",
                                .Name = "Office",
                                .Role = "host",
                                .PublicKey = "hk",
                                .CertFingerprint = "ab:cd",
                                .LastAddress = "10.0.0.2:56321",
                                .AddedAt = "2024-01-02T03:04:05Z",
                                .LastSeen = "2024-01-03T03:04:05Z",
                                .Enabled = true});
  cfg.TrustedDevices.push_back(
      {.ID = "ZVK-CTRLX-CTRLX-CTRLXX", .Name = "Laptop", .Role = "controller", .PublicKey = "ck", .Enabled = false});
  return cfg;
}

TEST(ConfigJson, EncodesEveryKeyInOrder) {
  const std::string expected = R"({
  "version": 1,
  "deviceName": "Studio \"A\"",
  "deviceId": "ZVK-AAAAA-BBBBB-CCCCCC",
  "publicKey": "pub",
  "protectedPrivateKey": "opaque",
  "certificateDer": "ZGVy",
  "listenPort": 56321,
  "relayUrl": "wss://relay.example/relay",
  "startListeningOnOpen": true,
  "startWithWindows": false,
  "pinnedHostId": "ZVK-HOSTX-HOSTX-HOSTXX",
  "trustedDevices": [
    {
      "id": "ZVK-HOSTX-HOSTX-HOSTXX",
      "name": "Office",
      "role": "host",
      "publicKey": "hk",
      "certFingerprint": "ab:cd",
      "lastAddress": "10.0.0.2:56321",
      "addedAt": "2024-01-02T03:04:05Z",
      "lastSeen": "2024-01-03T03:04:05Z",
      "enabled": true
    },
    {
      "id": "ZVK-CTRLX-CTRLX-CTRLXX",
      "name": "Laptop",
      "role": "controller",
      "publicKey": "ck",
      "addedAt": "",
      "enabled": false
    }
  ]
})";
  auto encoded = encodeConfig(fullConfig());
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  EXPECT_EQ(*encoded, expected);
}

TEST(ConfigJson, OmitsEmptyOptionalKeysButAlwaysWritesRelayAndTrustedList) {
  AppConfig cfg;
  const std::string expected = R"({
  "version": 0,
  "deviceName": "",
  "deviceId": "",
  "publicKey": "",
  "certificateDer": "",
  "listenPort": 0,
  "relayUrl": "",
  "startListeningOnOpen": false,
  "startWithWindows": false,
  "trustedDevices": []
})";
  auto encoded = encodeConfig(cfg);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, expected);
}

TEST(ConfigJson, InvalidUtf8IsReplacedOnEncode) {
  AppConfig cfg;
  cfg.DeviceName = "bad\xff name";
  auto encoded = encodeConfig(cfg);
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE(encoded->find("\"bad\xEF\xBF\xBD name\""), std::string::npos) << *encoded;
}

TEST(ConfigJson, RoundTrips) {
  auto encoded = encodeConfig(fullConfig());
  ASSERT_TRUE(encoded.ok());
  auto decoded = decodeConfig(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, fullConfig());
}

TEST(ConfigJson, UnknownKeysIgnoredMissingKeysAndNullsZero) {
  auto decoded = decodeConfig(R"({
    "version": 1, "future": {"nested": [1, 2, {"x": null}]}, "deviceName": null,
    "listenPort": 80, "trustedDevices": [{"id": "A", "extra": true}, null]
  })");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  AppConfig expected;
  expected.Version = 1;
  expected.ListenPort = 80;
  expected.TrustedDevices = {TrustedDevice{.ID = "A"}, TrustedDevice{}};
  EXPECT_EQ(*decoded, expected);

  auto nulls = decodeConfig("null");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, AppConfig{});
}

TEST(ConfigJson, RejectsWrongTypesAndBadJson) {
  const char* cases[] = {
      R"({"version": "1"})",
      R"({"version": 1.0})",
      R"({"version": 1.5})",
      R"({"listenPort": 99999999999})",
      R"({"listenPort": -99999999999})",
      R"({"deviceName": 5})",
      R"({"startWithWindows": "true"})",
      R"({"startListeningOnOpen": 1})",
      R"({"trustedDevices": {}})",
      R"({"trustedDevices": ["x"]})",
      R"({"trustedDevices": [{"enabled": "yes"}]})",
      R"({"trustedDevices": [{"id": 7}]})",
      R"([])",
      R"("text")",
      R"({"version": 1)",
      R"({"version": 1} trailing)",
      "",
      "{\"deviceName\": \"\xff\"}",   // invalid UTF-8 inside a string
      R"({"deviceName": "\ud800"})",  // lone surrogate
  };
  for (const char* text : cases) {
    auto decoded = decodeConfig(text);
    EXPECT_FALSE(decoded.ok()) << text;
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.error().message().empty()) << text;
    }
  }
}

TEST(ConfigJson, WrongTypeNamesTheKey) {
  auto decoded = decodeConfig(R"({"listenPort": "56321"})");
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message().find("\"listenPort\""), std::string::npos) << decoded.error().message();
}

TEST(ConfigJson, TimestampsAreUtcWholeSecondsWithZ) {
  const auto t = sys_days{2024y / 2 / 29} + 23h + 59min + 58s + 999ms;
  EXPECT_EQ(formatTimestamp(t), "2024-02-29T23:59:58Z");
  EXPECT_EQ(formatTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace wendlo::engine
