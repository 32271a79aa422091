#pragma once
// The window's colours, as 8-bit red, green and blue.

#include <cstdint>

namespace wendlo::shell {

struct rgb {
  uint8_t red, green, blue;
};

namespace palette {
inline constexpr rgb kWindow{13, 27, 40};  // window and root backgrounds, idle computer card
inline constexpr rgb kCard{19, 38, 56};    // cards and the computer-card view
inline constexpr rgb kField{10, 22, 34};   // text field background
inline constexpr rgb kScreen{4, 10, 17};   // remote screen and session window background
inline constexpr rgb kPrimaryText{233, 235, 248};
inline constexpr rgb kSecondaryText{146, 158, 172};
inline constexpr rgb kAccent{57, 168, 236};     // status lines, "Connect" on cards, "Connected" dot
inline constexpr rgb kHighlight{126, 93, 237};  // badge, "Open" on cards
inline constexpr rgb kActiveCard{18, 52, 72};   // card of the connected computer
inline constexpr rgb kOnline{46, 204, 113};     // online dot
inline constexpr rgb kOffline{120, 138, 152};   // offline dot
}  // namespace palette

}  // namespace wendlo::shell
