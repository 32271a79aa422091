#pragma once
// A platform::Screen whose picture and answers the test sets, for tests of capture and of
// the frame loop without an X server. Safe to use from several threads; a filled frame
// points into the screen's own bytes and stays valid until the next capture or change.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/screen.hpp"

namespace wendlo::testing {

class FakeScreen final : public platform::Screen {
 public:
  // A width × height display whose rows carry `pad` spare bytes (0xee) at their end.
  // Pixel (x, y) holds B, G, R of pixel(x, y, 0) and X = 0x40.
  void show(int width, int height, int pad = 0);
  // The R, G, B of a pixel in the picture drawn for the seed-th time (0: the first).
  static std::tuple<uint8_t, uint8_t, uint8_t> pixel(int x, int y, int seed = 0);

  // Flips the bits of one byte of the picture (row-major, stride bytes per row).
  void flipByte(size_t offset, uint8_t bits = 0xff);
  // Writes one byte of the picture.
  void setByte(size_t offset, uint8_t value);
  int stride() const;
  // A stride other than show's, as a broken backend would report.
  void setStride(int stride);

  // With on, every capture draws the whole picture anew, as a busy screen does.
  void setChanging(bool on);
  // What captures return from now on; Ok captures the picture.
  void setResult(platform::CaptureResult result);
  // The areas each capture reports drawn; nullopt: it cannot tell (everything changed).
  void setDrawn(std::optional<std::vector<platform::PixelRect>> areas);
  // The permission answers: captureAllowed, and requestCaptureAccess's (which counts).
  void setPermission(bool allowed, bool grantOnRequest);

  int captures() const;
  int requests() const;

  platform::CaptureResult capture(platform::Frame& frame) override;
  // Like a backend that cannot tell: waits the whole limit and answers true.
  bool waitForChange(std::chrono::milliseconds limit) override;
  // Tells of no drawing, so the frame loop looks every period.
  platform::DrawingNotice* drawingNotice() override { return nullptr; }
  platform::PixelSize displaySize() override;
  bool captureAllowed() override;
  bool requestCaptureAccess() override;

 private:
  void drawLocked();

  mutable std::mutex mu_;  // guards every field below
  int width_ = 0;
  int height_ = 0;
  int pad_ = 0;
  int stride_ = 0;
  int seed_ = 0;
  std::vector<uint8_t> bytes_;
  bool changing_ = false;
  platform::CaptureResult result_ = platform::CaptureResult::ok();
  std::optional<std::vector<platform::PixelRect>> drawn_;
  bool allowed_ = false;
  bool grant_ = false;
  int captures_ = 0;
  int requests_ = 0;
};

}  // namespace wendlo::testing
