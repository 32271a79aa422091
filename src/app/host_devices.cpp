#include "app/host_devices.hpp"

#include "engine/stream/stream_session.hpp"

namespace wendlo::app {

HostDevices::HostDevices(const std::string& displayName) {
  if (auto screen = platform::makeScreen(displayName)) {
    screen_ = std::move(*screen);
    capture_ = std::make_unique<engine::ScreenCapture>(*screen_);
  }
  if (auto injector = platform::makeInjector(displayName)) {
    injector_ = std::move(*injector);
    input_ = std::make_unique<engine::RemoteInjector>(*injector_);
  }
}

engine::HostMedia HostDevices::media() {
  engine::HostMedia media;
  if (capture_) {
    media.screenSize = [capture = capture_.get()] {
      platform::PixelSize size = capture->screenSize();
      return std::pair<int64_t, int64_t>(size.width, size.height);
    };
    media.frameLoop = [capture = capture_.get()](std::shared_ptr<engine::framedConn> session, const Signal& stop,
                                                 engine::StreamStatus status) {
      engine::hostFrameLoop(*capture, session, stop, status);
    };
  }
  if (input_) {
    media.applyInput = [input = input_.get()](const engine::InputEvent& event) {
      input->applyRemoteInput(event, engine::kInputSpace, engine::kInputSpace);
    };
    media.releaseInput = [input = input_.get()] { input->releaseHeld(); };
  }
  return media;
}

}  // namespace wendlo::app
