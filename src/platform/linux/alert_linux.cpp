// Alerts before a window exists on Linux: zenity, else xmessage, when the X display opens
// (either would fail without one); else standard error. Title and text reach the helper as
// arguments or input of their own, never through a shell or markup.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_integration.hpp"
#include "platform/window_system.hpp"

namespace wendlo::platform {
namespace {

// True once the helper ran: closing its window is an answer too.
bool shown(const Result<ProcessResult>& ran) { return ran && ran->signal == 0; }

bool alertWithZenity(const std::string& title, const std::string& text) {
  if (!findOnPath("zenity")) return false;
  // --no-markup: the text is shown as it stands, "<" and "&" included.
  return shown(runProcess("zenity", {"--error", "--no-markup", "--title=" + title, "--text=" + text}));
}

bool alertWithXmessage(const std::string& title, const std::string& text) {
  if (!findOnPath("xmessage")) return false;
  // The message comes from standard input, so no part of it can be taken for an option.
  ProcessOptions options;
  options.input = title + "\n\n" + text + "\n";
  return shown(runProcess("xmessage", {"-center", "-title", title, "-buttons", "OK:0", "-default", "OK", "-file", "-"},
                          options));
}

}  // namespace

void alertBeforeWindow(const std::string& title, const std::string& text) {
  if (windowSystemAvailable() && (alertWithZenity(title, text) || alertWithXmessage(title, text))) return;
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

}  // namespace wendlo::platform
