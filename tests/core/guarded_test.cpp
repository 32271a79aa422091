#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/result.hpp"

namespace wendlo {
namespace {

TEST(Guarded, ExceptionsBecomeErrorsBehindThePrefix) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* want;
  };
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("disk on fire"); }, "write: disk on fire"},
      {"library tag dropped", [] { throw std::invalid_argument("[json.exception.parse_error.101] parse error"); },
       "write: parse error"},
      {"no text", [] { throw std::runtime_error(""); }, "write: unexpected failure"},
      {"not a std::exception", [] { throw 42; }, "write: unexpected failure"},
  };
  for (const auto& c : cases) {
    const Error e = guarded("write: ", [&] { c.thrower(); });
    EXPECT_EQ(e.message(), c.want) << c.name;
    const Result<int> r = guarded("write: ", [&]() -> Result<int> {
      c.thrower();
      return 1;
    });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(Guarded, WhatFnReturnsPassesThrough) {
  EXPECT_FALSE(guarded("p: ", [] {}));
  EXPECT_EQ(guarded("p: ", [] { return Error("own text"); }).message(), "own text");
  const Result<int> value = guarded("p: ", []() -> Result<int> { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
}

}  // namespace
}  // namespace wendlo
