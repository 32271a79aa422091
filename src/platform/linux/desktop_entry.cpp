#include "platform/linux/desktop_entry.hpp"

namespace wendlo::platform {

// Two levels, as desktop entries define them: inside double quotes, '"', '`', '$' and '\' take a
// backslash; then the whole value is escaped as a string value, which doubles every backslash
// and spells line breaks as \n and \r. "%" starts a field code, so a literal one is "%%".
std::string execArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string autostartEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wendlo\n"
         "Comment=Remote access to this computer, started unattended at login\n"
         "Exec=" +
         execArgument(program) +
         " --background\n"
         "Icon=wendlo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace wendlo::platform
