/*
 * Checks windowKeyCodeToMac over every X key code from 0 to 255. Each result must be a key of
 * engine::macKeyToVK, and together the results must cover the whole table. A few known codes must
 * map to fixed values, and keypad 1 must map to nothing.
 */
#include "platform/window_system.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/input/key_map.hpp"

namespace wendlo::platform {
namespace {

TEST(WindowKeyCodes, XKeyCodesReachEveryKeyOfTheRemoteTable) {
  std::set<uint16_t> reached;
  for (uint16_t code = 0; code < 256; ++code) {
    if (auto mac = windowKeyCodeToMac(code)) {
      EXPECT_TRUE(engine::macKeyToVK().contains(*mac)) << "X key code " << code;
      reached.insert(*mac);
    }
  }
  EXPECT_EQ(reached.size(), engine::macKeyToVK().size());
  // a, Return, F11, Left, Super_L.
  const std::pair<uint16_t, uint16_t> spots[] = {{38, 0}, {36, 36}, {95, 103}, {113, 123}, {133, 55}};
  for (const auto& [x, mac] : spots) EXPECT_EQ(windowKeyCodeToMac(x), mac) << x;
  EXPECT_FALSE(windowKeyCodeToMac(87)) << "keypad 1 has no entry";
}

}  // namespace
}  // namespace wendlo::platform
