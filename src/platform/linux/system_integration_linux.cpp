// The desktop program's system integration on Linux: an XDG autostart entry as the login item,
// alerts on standard error before a window exists, and permissions that X11 grants to every
// client of the display (injection needs the XTEST extension).

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/folders.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {
namespace {

constexpr const char* kEntryName = "com.zarvik.wendlo.desktop";

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Result<std::string> executablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return systemError("cannot determine the program's path");
  return std::string(buffer, static_cast<size_t>(n));
}

// One argument of an Exec line: quoted, with the characters special inside quotes escaped,
// then escaped again as the value of a string key; "%" is doubled for field codes.
Result<std::string> execArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r') return Error("the program's path holds a line break");
    if (c == '"' || c == '`' || c == '$') quoted += "\\";
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

Error writeWhole(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open " + temporary);
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const int saved = errno;
  ::close(fd);
  if (!written) {
    errno = saved;
    ::unlink(temporary.c_str());
    return systemError("write " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return systemError("rename " + temporary);
  return {};
}

bool displayOffers(bool needXTest) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  const bool ok = !needXTest || XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) != 0;
  XCloseDisplay(display);
  return ok;
}

}  // namespace

Error setAutoStart(bool on) {
  auto config = userConfigFolder();
  if (!config) return config.error();
  const std::string folder = *config + "/autostart";
  const std::string entry = folder + "/" + kEntryName;
  if (!on) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return systemError("remove " + entry);
    return {};
  }
  auto program = executablePath();
  if (!program) return program.error();
  auto argument = execArgument(*program);
  if (!argument) return argument.error();
  ::mkdir(config->c_str(), 0700);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create " + folder);
  return writeWhole(entry,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Zarvik Wendlo\n"
                    "Exec=" +
                        *argument +
                        " --background\n"
                        "X-GNOME-Autostart-enabled=true\n");
}

void alertBeforeWindow(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

// X11 has no privacy settings for capture or input.
void openScreenRecordingSettings() {}
void openAccessibilitySettings() {}

bool screenCaptureAllowed() { return displayOffers(false); }
bool requestScreenCaptureAccess() { return screenCaptureAllowed(); }
bool injectionAllowed() { return displayOffers(true); }

}  // namespace wendlo::platform
