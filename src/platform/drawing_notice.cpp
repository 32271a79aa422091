#include "platform/drawing_notice.hpp"

#include <utility>

namespace wendlo::platform {

void DrawingNotice::noticed() {
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard lock(mu_);
    ++count_;
    wake = std::move(armed_);
  }
  if (wake) wake->close();
}

void DrawingNotice::blind() {
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard lock(mu_);
    blind_ = true;
    wake = std::move(armed_);
  }
  if (wake) wake->close();
}

uint64_t DrawingNotice::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void DrawingNotice::arm(uint64_t seen, std::shared_ptr<Signal> wake) {
  {
    std::lock_guard lock(mu_);
    if (!blind_ && count_ <= seen) {
      armed_ = std::move(wake);
      return;
    }
    armed_.reset();
  }
  wake->close();
}

}  // namespace wendlo::platform
