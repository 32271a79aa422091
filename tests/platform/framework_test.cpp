// The loader the macOS backends and the window's bridge bind their frameworks with, tried
// on a library every Linux system has.

#include "platform/framework.hpp"

#include <gtest/gtest.h>

namespace wendlo::platform {
namespace {

// A versioned soname with no folder, so the dynamic loader's own search finds it; path() is
// expected to return this same text.
constexpr const char kMathLibrary[] = "libm.so.6";

TEST(Framework, BindsAFunctionByItsCName) {
  auto math = loadFramework(kMathLibrary);
  ASSERT_TRUE(math) << math.error().message();
  EXPECT_EQ(math->path(), kMathLibrary);
  // The template form returns the bound function pointer inside a Result.
  auto cosine = bindSymbol<double (*)(double)>(*math, "cos");
  ASSERT_TRUE(cosine) << cosine.error().message();
  EXPECT_EQ((*cosine)(0.0), 1.0);

  double (*out)(double) = nullptr;
  // This form reports through an Error that is false when binding worked, and writes the pointer
  // into out.
  EXPECT_FALSE(bindSymbol(*math, "sqrt", out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out(9.0), 3.0);
}

TEST(Framework, FailuresCarryTheLoadersText) {
  auto missing = loadFramework("/System/Library/Frameworks/Nothing.framework/Nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Nothing.framework"), std::string::npos) << missing.error().message();

  auto math = loadFramework(kMathLibrary);
  ASSERT_TRUE(math) << math.error().message();
  double (*out)(double) = nullptr;
  // A macOS-only name that the Linux math library lacks, so binding fails and out must stay null.
  const Error unbound = bindSymbol(*math, "CGMainDisplayID", out);
  EXPECT_NE(unbound.message().find("CGMainDisplayID"), std::string::npos) << unbound.message();
  EXPECT_EQ(out, nullptr) << "left alone on failure";
}

}  // namespace
}  // namespace wendlo::platform
