/*
 * Checks sanitizeInput, which accepts or rejects a remote event and clamps its fields against the
 * input space. Accepted moves and buttons have X and Y clamped to 0 through space minus 1. Wheels
 * keep their position but clamp Delta to ±1200 and reject 0, keys need a code from 1 to 255, and
 * buttons need a number from 1 to 3. Unknown kinds are rejected, and so are kinds cased
 * differently, while fields a kind does not use pass through untouched.
 */
#include "engine/input/input_policy.hpp"

#include <gtest/gtest.h>

namespace wendlo::engine {
namespace {

struct SanitizeCase {
  const char* name;
  InputEvent in;
  bool accepted;
  InputEvent out;  // expected result when accepted
};

InputEvent ev(const char* kind) { return InputEvent{.Kind = kind}; }

TEST(SanitizeInput, TableOfCases) {
  const SanitizeCase cases[] = {
      {"move clamped both ways", {.Kind = "move", .X = -5, .Y = 12000}, true, {.Kind = "move", .X = 0, .Y = 9999}},
      {"move in range untouched", {.Kind = "move", .X = 9999, .Y = 0}, true, {.Kind = "move", .X = 9999, .Y = 0}},
      {"move keeps foreign fields",
       {.Kind = "move", .X = 1, .Down = true, .Delta = 7},
       true,
       {.Kind = "move", .X = 1, .Down = true, .Delta = 7}},
      {"wheel zero", {.Kind = "wheel", .Delta = 0}, false, {}},
      {"wheel above", {.Kind = "wheel", .Delta = 5000}, true, {.Kind = "wheel", .Delta = 1200}},
      {"wheel below", {.Kind = "wheel", .Delta = -5000}, true, {.Kind = "wheel", .Delta = -1200}},
      {"wheel position untouched",
       {.Kind = "wheel", .X = -3, .Y = 20000, .Delta = 120},
       true,
       {.Kind = "wheel", .X = -3, .Y = 20000, .Delta = 120}},
      {"key 0", {.Kind = "key", .Key = 0}, false, {}},
      {"key 256", {.Kind = "key", .Key = 256}, false, {}},
      {"key 255", {.Kind = "key", .Down = true, .Key = 255}, true, {.Kind = "key", .Down = true, .Key = 255}},
      {"key 1 keeps delta", {.Kind = "key", .Key = 1, .Delta = 5000}, true, {.Kind = "key", .Key = 1, .Delta = 5000}},
      {"button 0", {.Kind = "button", .Button = 0}, false, {}},
      {"button 4", {.Kind = "button", .Button = 4}, false, {}},
      {"button 3 clamped",
       {.Kind = "button", .X = 10000, .Y = -1, .Button = 3},
       true,
       {.Kind = "button", .X = 9999, .Y = 0, .Button = 3}},
      {"capitalised kind", {.Kind = "Move", .X = 5}, false, {}},
      {"empty kind", ev(""), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With kInputSpace the clamp bound is 9999, so 12000 and 10000 both become 9999 and -5 becomes
    // 0.
    auto got = sanitizeInput(c.in, kInputSpace, kInputSpace);
    EXPECT_EQ(got.accepted, c.accepted);
    EXPECT_EQ(got.event, c.accepted ? c.out : c.in);  // rejected events come back unchanged
  }
}

TEST(SanitizeInput, EmptySpace) {
  // A move needs a space to land in; a button without one passes its position through.
  InputEvent move{.Kind = "move", .X = 5, .Y = 5};
  // Either side alone at zero or below is enough: 0 by 10000 and 10000 by -1 both fail.
  EXPECT_FALSE(sanitizeInput(move, 0, 10000).accepted);
  EXPECT_FALSE(sanitizeInput(move, 10000, -1).accepted);

  InputEvent button{.Kind = "button", .X = -7, .Y = 20000, .Button = 1};
  // The button's -7 and 20000 come back as they were, so clamping is skipped rather than forced to
  // 0.
  auto got = sanitizeInput(button, 0, 0);
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.event, button);
}

}  // namespace
}  // namespace wendlo::engine
