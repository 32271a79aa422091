/*
 * Table tests for two address helpers. normalizeAddress turns typed text into host:port or gives a
 * message for the user. preferredReconnectAddress picks between a device ID and the last address
 * depending on whether a relay is set.
 */
#include "engine/session/reconnect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendlo::engine {
namespace {

TEST(NormalizeAddress, TypedAddresses) {
  // 256 characters are refused and 255 are accepted, so the length limit is 255.
  const std::string tooLong(256, 'a');
  const std::string longest(255, 'a');
  struct Case {
    std::string typed;
    int defaultPort;
    std::string address;  // empty when refused
    std::string error;
  };
  // Surrounding white space is trimmed, a host without a port gets the default port, and a bare
  // IPv6 address is put in brackets. Brackets without a port are refused, and so are white space,
  // slashes, backslashes and control characters inside the text. Empty, blank or overlong input
  // asks for an address.
  const Case cases[] = {
      {"192.168.1.20", 56321, "192.168.1.20:56321", ""},
      {"  192.168.1.20\n", 56321, "192.168.1.20:56321", ""},
      {"studio", 7000, "studio:7000", ""},
      {"fe80::1", 56321, "[fe80::1]:56321", ""},
      {"[fe80::1]:7000", 56321, "[fe80::1]:7000", ""},
      {"studio.local:7000", 56321, "studio.local:7000", ""},
      // Anything that splits is used as typed, whatever its parts are.
      {"studio:", 56321, "studio:", ""},
      {":7000", 56321, ":7000", ""},
      {"studio:http", 56321, "studio:http", ""},
      {longest, 1, longest + ":1", ""},
      {"[fe80::1]", 56321, "", "use an address such as 192.168.1.20:56321"},
      {"a]b:1", 56321, "", "use an address such as 192.168.1.20:56321"},
      {"192.168 .1.20", 56321, "", "the address contains invalid characters"},
      {"studio\t:7000", 56321, "", "the address contains invalid characters"},
      {"studio/x", 56321, "", "the address contains invalid characters"},
      {"studio\\x", 56321, "", "the address contains invalid characters"},
      {"stu\rdio", 56321, "", "the address contains invalid characters"},
      {"", 56321, "", "enter the IP address or computer name"},
      {" \t\n", 56321, "", "enter the IP address or computer name"},
      {tooLong, 56321, "", "enter the IP address or computer name"},
  };
  for (const auto& c : cases) {
    auto got = normalizeAddress(c.typed, c.defaultPort);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
      EXPECT_EQ(*got, c.address) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.typed;
    }
  }
}

TEST(PreferredReconnectAddress, RelayPrefersTheDeviceID) {
  struct Case {
    std::string id, last, relay, want;
  };
  // With a non-blank relay, a well-formed ID wins and is returned trimmed and upper-cased. A blank
  // relay, or an ID in another form such as one ending in a digit, falls back to the trimmed last
  // address. Empty is returned when neither can be used.
  const Case cases[] = {
      {"zvk-abcde-fghij-klmnop", "192.168.1.20:56321", "wss://relay.example.net#token", "ZVK-ABCDE-FGHIJ-KLMNOP"},
      {" ZVK-ABCDE-FGHIJ-KLMNOP ", "", "wss://relay.example.net", "ZVK-ABCDE-FGHIJ-KLMNOP"},
      {"ZVK-ABCDE-FGHIJ-KLMNOP", " 192.168.1.20:56321 ", " \t", "192.168.1.20:56321"},
      {"ZVK-ABCDE-FGHIJ-KLMNO1", "10.0.0.5:7000", "wss://relay.example.net", "10.0.0.5:7000"},
      {"not-an-id", "", "wss://relay.example.net", ""},
      {"ZVK-ABCDE-FGHIJ-KLMNOP", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredReconnectAddress(c.id, c.last, c.relay), c.want) << c.id << " / " << c.last << " / " << c.relay;
  }
}

}  // namespace
}  // namespace wendlo::engine
