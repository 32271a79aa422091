#include "platform/launch_agent.hpp"

namespace wendlo::platform {

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(std::string_view program) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>\n"
             "<key>Label</key><string>") +
         kLaunchAgentLabel +
         "</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         xmlEscape(program) +
         "</string><string>--background</string></array>\n"
         "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
         "</dict></plist>";
}

}  // namespace wendlo::platform
