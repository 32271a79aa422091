/*
 * Builds the AppleScript statement for a critical alert, escaping its title and text inside double
 * quotes.
 */
#include "platform/apple_script.hpp"

namespace wendlo::platform {

std::string appleEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A backslash or a quote gets one backslash before it, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string alertStatement(std::string_view title, std::string_view text) {
  return "display alert \"" + appleEscape(title) + "\" message \"" + appleEscape(text) + "\" as critical";
}

}  // namespace wendlo::platform
