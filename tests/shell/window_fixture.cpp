#include "window_fixture.hpp"

#include <cstdio>
#include <thread>

namespace wendlo::testing {

bool WindowTest::becomesFilled(int x, int y, int w, int h, shell::rgb color, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!filled(x, y, w, h, color)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void WindowTest::keepScreenshot(const std::string& name) const {
  auto path = screen_->screenshot(name);
  ASSERT_TRUE(path) << path.error().message();
  std::printf("screenshot: %s\n", path->c_str());
}

std::string WindowTest::evidence(const std::string& name) const {
  auto path = screen_->screenshot(name);
  std::string text = "\nscreenshot: " + (path ? *path : path.error().message());
  if (wendlo_) text += "\nwendlo wrote:\n" + wendlo_->output();
  return text;
}

}  // namespace wendlo::testing
