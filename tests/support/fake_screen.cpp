#include "support/fake_screen.hpp"

#include <thread>
#include <utility>

namespace wendlo::testing {

void FakeScreen::show(int width, int height, int pad) {
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
  pad_ = pad;
  seed_ = 0;
  drawLocked();
}

std::tuple<uint8_t, uint8_t, uint8_t> FakeScreen::pixel(int x, int y, int seed) {
  return {static_cast<uint8_t>(x * 7 + y + seed), static_cast<uint8_t>(y * 3 + seed),
          static_cast<uint8_t>((x ^ y) + seed)};
}

void FakeScreen::drawLocked() {
  stride_ = 4 * width_ + pad_;
  bytes_.assign(static_cast<size_t>(stride_) * static_cast<size_t>(height_), 0xee);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      uint8_t* p = &bytes_[static_cast<size_t>(y) * static_cast<size_t>(stride_) + 4 * static_cast<size_t>(x)];
      auto [r, g, b] = pixel(x, y, seed_);
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0x40;
    }
  }
}

void FakeScreen::flipByte(size_t offset, uint8_t bits) {
  std::lock_guard lock(mu_);
  bytes_.at(offset) ^= bits;
}

void FakeScreen::setByte(size_t offset, uint8_t value) {
  std::lock_guard lock(mu_);
  bytes_.at(offset) = value;
}

int FakeScreen::stride() const {
  std::lock_guard lock(mu_);
  return stride_;
}

void FakeScreen::setStride(int stride) {
  std::lock_guard lock(mu_);
  stride_ = stride;
}

void FakeScreen::setChanging(bool on) {
  std::lock_guard lock(mu_);
  changing_ = on;
}

void FakeScreen::setResult(platform::CaptureResult result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
}

void FakeScreen::setDrawn(std::optional<std::vector<platform::PixelRect>> areas) {
  std::lock_guard lock(mu_);
  drawn_ = std::move(areas);
}

void FakeScreen::setPermission(bool allowed, bool grantOnRequest) {
  std::lock_guard lock(mu_);
  allowed_ = allowed;
  grant_ = grantOnRequest;
  requests_ = 0;
}

int FakeScreen::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

int FakeScreen::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

platform::CaptureResult FakeScreen::capture(platform::Frame& frame) {
  std::lock_guard lock(mu_);
  ++captures_;
  if (result_.status != platform::CaptureStatus::Ok) return result_;
  if (changing_) {
    ++seed_;
    drawLocked();
  }
  frame.width = width_;
  frame.height = height_;
  frame.stride = stride_;
  frame.data = bytes_.data();
  frame.allChanged = !drawn_.has_value();
  frame.changed = drawn_.value_or(std::vector<platform::PixelRect>{});
  return platform::CaptureResult::ok();
}

bool FakeScreen::waitForChange(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  return true;
}

platform::PixelSize FakeScreen::displaySize() {
  std::lock_guard lock(mu_);
  return {width_, height_};
}

bool FakeScreen::captureAllowed() {
  std::lock_guard lock(mu_);
  return allowed_;
}

bool FakeScreen::requestCaptureAccess() {
  std::lock_guard lock(mu_);
  ++requests_;
  return grant_;
}

}  // namespace wendlo::testing
