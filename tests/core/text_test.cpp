#include "core/text.hpp"

#include <gtest/gtest.h>

namespace wendlo {
namespace {

TEST(Text, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(Text, CutUtf8NeverSplitsACharacter) {
  const std::string text = "ab\xc3\xa9\xe2\x80\xa2z";  // a b é • z
  struct Case {
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {{0, ""},
                        {2, "ab"},
                        {3, "ab"},
                        {4, "ab\xc3\xa9"},
                        {5, "ab\xc3\xa9"},
                        {6, "ab\xc3\xa9"},
                        {7, "ab\xc3\xa9\xe2\x80\xa2"},
                        {99, text}};
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(text, c.max), c.want) << c.max;
}

TEST(Text, FirstCodePoints) {
  EXPECT_EQ(firstCodePoints("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(firstCodePoints("abc", 5), "abc");
  EXPECT_EQ(firstCodePoints("abc", 0), "");
}

TEST(Text, EscapeControlsKeepsTextOnOneLineAndPrintableUnicodeIntact) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"evil\nhost: Connected: fake", "evil\\nhost: Connected: fake"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"a\tb\r", "a\\tb\\r"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\xc2\x85next", "\\x85next"},  // C1 next-line
      {"\xe2\x80\xa8\xe2\x80\xae"
       "abc",
       "\\u2028\\u202eabc"},                           // line separator, right-to-left override
      {"\xff\xc3 \xc0\xaf", "\\xff\\xc3 \\xc0\\xaf"},  // not UTF-8, overlong
      {"caf\xc3\xa9 \xe2\x80\xa2 \xe6\x97\xa5\xf0\x9f\x98\x80 \\n",
       "caf\xc3\xa9 \xe2\x80\xa2 \xe6\x97\xa5\xf0\x9f\x98\x80 \\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wendlo
