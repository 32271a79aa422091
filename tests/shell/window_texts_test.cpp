#include "shell/window_texts.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::shell {
namespace {

TEST(WindowTexts, OnlinePrefixOnlyWhileListeningAndNotSaidAlready) {
  EXPECT_EQ(hostStatusLine("Ready on this network", true), "● Online  •  Ready on this network");
  EXPECT_EQ(hostStatusLine("Ready on this network", false), "Ready on this network");
  EXPECT_EQ(hostStatusLine("Internet relay ONLINE as ZVK-A", true), "Internet relay ONLINE as ZVK-A");
}

TEST(WindowTexts, PortFieldFallsBackToTheDefaultPort) {
  const std::pair<const char*, int> cases[] = {
      {"abc", 56321}, {"0", 56321},     {"65536", 56321}, {"", 56321},
      {"80x", 56321}, {" 8080 ", 8080}, {"1", 1},         {"65535", 65535},
  };
  for (const auto& [field, port] : cases) EXPECT_EQ(listenPortFromField(field), port) << field;
}

TEST(WindowTexts, RelayTokenIsNeverShown) {
  EXPECT_EQ(relayFieldText("wss://relay.example/relay#secret"), "wss://relay.example/relay");
  EXPECT_EQ(relayFieldText("wss://relay.example/relay"), "wss://relay.example/relay");
}

TEST(WindowTexts, SessionTitles) {
  EXPECT_EQ(sessionWindowTitle("Studio"), "Studio — Zarvik Wendlo");
  EXPECT_EQ(sessionWindowTitle(""), "Remote session");
  EXPECT_EQ(sessionHeader("Studio"),
            "● Connected to Studio  •  click to type  •  double-click files on the remote PC  •  F11 full screen");
}

TEST(WindowTexts, FooterEndsWithTheMakersAddressOnlyWhenTheBuildNamesOne) {
  EXPECT_EQ(footerText("https://maker.example"),
            "Build 0.6.2 • Internet relay • TLS 1.3 • No time limit • Zarvik · https://maker.example");
  EXPECT_EQ(footerText(""), "Build 0.6.2 • Internet relay • TLS 1.3 • No time limit • Zarvik");
}

class RelayField : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::EngineUnderTest::open(folder_.path(), keys_, "Desk");
    ASSERT_TRUE(opened) << opened.error().message();
    under_ = std::move(*opened);
    ASSERT_FALSE(store().SetRelayURL("wss://relay.example/relay#secret"));
  }
  engine::ConfigStore& store() { return under_->store(); }

  testing::TempFolder folder_;
  testing::MemoryKeyStore keys_;
  std::unique_ptr<testing::EngineUnderTest> under_;
};

TEST_F(RelayField, TheFieldAsShownKeepsTheStoredToken) {
  EXPECT_FALSE(saveRelay(store(), "  wss://relay.example/relay ", ""));
  EXPECT_EQ(store().Snapshot().RelayURL, "wss://relay.example/relay#secret");
}

TEST_F(RelayField, AChangedFieldIsStored) {
  EXPECT_FALSE(saveRelay(store(), "wss://other.example/relay", ""));
  EXPECT_EQ(store().Snapshot().RelayURL, "wss://other.example/relay");
}

TEST_F(RelayField, ABlankFieldStoresTheBuiltInAddressOrNothing) {
  EXPECT_FALSE(saveRelay(store(), " ", ""));
  EXPECT_EQ(store().Snapshot().RelayURL, "wss://relay.example/relay#secret");
  EXPECT_FALSE(saveRelay(store(), "", "wss://built.in/relay"));
  EXPECT_EQ(store().Snapshot().RelayURL, "wss://built.in/relay");
}

}  // namespace
}  // namespace wendlo::shell
