/*
 * Checks the text builders used on macOS. launchAgentPlist writes a launch agent property list
 * that runs the program with --background at load and keeps it alive, escaping the program path
 * with xmlEscape. The AppleScript helpers appleEscape and alertStatement are checked as well. Each
 * test compares exact strings.
 */
#include "platform/launch_agent.hpp"

#include <gtest/gtest.h>

#include "platform/apple_script.hpp"

namespace wendlo::platform {
namespace {

TEST(LaunchAgent, SevenLinesWithTheProgramPathEscaped) {
  // Only the program path varies; its & and angle brackets come out as entities inside the string
  // element.
  EXPECT_EQ(launchAgentPlist("/Users/a&b/<Apps>/Wendlo.app/Contents/MacOS/Wendlo"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.zarvik.wendlo</string>\n"
            "<key>ProgramArguments</key><array>"
            "<string>/Users/a&amp;b/&lt;Apps&gt;/Wendlo.app/Contents/MacOS/Wendlo</string>"
            "<string>--background</string></array>\n"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
            "</dict></plist>");
}

TEST(LaunchAgent, XmlEscapeReplacesFiveCharactersInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/path", "plain/path"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(xmlEscape(text), escaped) << text;
}

TEST(AppleScript, BackslashesAreDoubledBeforeQuotesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\")", R"(\\\")"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"plain", "plain"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(appleEscape(text), escaped) << text;
}

TEST(AppleScript, TheAlertIsOneCriticalDisplayAlertStatement) {
  // Title and message both pass through appleEscape: each quote gains a backslash and the single
  // backslash is doubled.
  EXPECT_EQ(alertStatement("Wendlo could not start", "cannot load \"Cocoa\" \\ here"),
            R"(display alert "Wendlo could not start" message "cannot load \"Cocoa\" \\ here" as critical)");
}

}  // namespace
}  // namespace wendlo::platform
