#pragma once
// A wendlo window on a private 1920 × 1080 X server, with its content origin found, and
// checks in the window's own coordinates (points from the content's top-left corner).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shell/palette.hpp"
#include "support/desktop_window.hpp"
#include "support/temp_folder.hpp"
#include "support/xvfb.hpp"

namespace wendlo::testing {

inline Rgb rgbOf(shell::rgb c) { return {c.red, c.green, c.blue}; }

// Generous: sanitizer builds on a busy two-core machine start slowly.
inline constexpr std::chrono::seconds kWindowWait{60};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::start(1920, 1080);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    screen_ = std::make_unique<DisplayDriver>(xvfb_->display());
  }

  // Starts wendlo in home_ and waits for its main window.
  void openMainWindow(const std::vector<std::string>& args = {}) {
    auto started = DesktopProcess::start(xvfb_->display(), home_.path(), args);
    ASSERT_TRUE(started) << started.error().message();
    wendlo_ = std::move(*started);
    auto origin = mainWindowContent(*screen_, kWindowWait);
    ASSERT_TRUE(origin) << "no main window; output:\n" << wendlo_->output();
    main_ = *origin;
  }

  Rgb at(int x, int y) const { return screen_->pixel(main_.x + x, main_.y + y); }
  bool filled(int x, int y, int w, int h, shell::rgb color, int tolerance = 2) const {
    return screen_->filledWith({main_.x + x, main_.y + y, w, h}, rgbOf(color), tolerance);
  }
  void clickAt(int x, int y) const { screen_->click(main_.x + x, main_.y + y); }
  // Polls until the rectangle is filled with the colour; false after the time-out.
  bool becomesFilled(int x, int y, int w, int h, shell::rgb color, std::chrono::milliseconds timeout) const;
  void keepScreenshot(const std::string& name) const;
  // For a failure message: a screenshot kept under this name, and what wendlo wrote.
  std::string evidence(const std::string& name) const;

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DisplayDriver> screen_;
  TempFolder home_;
  std::unique_ptr<DesktopProcess> wendlo_;
  ScreenPoint main_;
};

}  // namespace wendlo::testing
