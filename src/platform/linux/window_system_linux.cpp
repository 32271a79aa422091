#include <X11/Xlib.h>

#include <array>
#include <utility>

#include "platform/window_system.hpp"

namespace wendlo::platform {
namespace {

// X key code (evdev: the kernel's input code + 8) → macOS virtual key code, for every key the
// remote key table knows.
constexpr std::array<std::pair<uint16_t, uint16_t>, 79> kXToMac{{
    {9, 53},    {10, 18},   {11, 19},   {12, 20},   {13, 21},   {14, 23},   {15, 22},   {16, 26},  // Esc, 1-7
    {17, 28},   {18, 25},   {19, 29},   {20, 27},   {21, 24},   {22, 51},   {23, 48},              // 8 9 0 - = ⌫ ⇥
    {24, 12},   {25, 13},   {26, 14},   {27, 15},   {28, 17},   {29, 16},   {30, 32},   {31, 34},  // q-i
    {32, 31},   {33, 35},   {34, 33},   {35, 30},   {36, 36},   {37, 59},                          // o p [ ] ⏎ ctrl
    {38, 0},    {39, 1},    {40, 2},    {41, 3},    {42, 5},    {43, 4},    {44, 38},   {45, 40},  // a-k
    {46, 37},   {47, 41},   {48, 39},   {49, 50},   {50, 56},   {51, 42},              // l ; ' ` ⇧ backslash
    {52, 6},    {53, 7},    {54, 8},    {55, 9},    {56, 11},   {57, 45},   {58, 46},  // z-m
    {59, 43},   {60, 47},   {61, 44},   {64, 58},   {65, 49},   {66, 57},              // , . / alt space caps
    {67, 122},  {68, 120},  {69, 99},   {70, 118},  {71, 96},   {72, 97},   {73, 98},   {74, 100},  // F1-F8
    {75, 101},  {76, 109},  {95, 103},  {96, 111},                                                  // F9-F12
    {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124}, {115, 119}, {116, 125},  // home ↑ pgup ← → end ↓
    {117, 121}, {119, 117}, {133, 55},  {134, 54},                                       // pgdn del super
}};

}  // namespace

bool windowSystemAvailable() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

std::optional<uint16_t> windowKeyCodeToMac(uint16_t keyCode) {
  for (const auto& [x, mac] : kXToMac) {
    if (x == keyCode) return mac;
  }
  return std::nullopt;
}

}  // namespace wendlo::platform
