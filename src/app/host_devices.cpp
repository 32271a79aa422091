#include "app/host_devices.hpp"

#include "engine/stream/stream_session.hpp"

namespace wendlo::app {

Result<std::unique_ptr<HostDevices>> HostDevices::open(const std::string& displayName) {
  std::unique_ptr<HostDevices> devices(new HostDevices());
  auto screen = platform::makeScreen(displayName);
  if (!screen) return Error::wrap("cannot share the screen: ", screen.error());
  devices->screen_ = std::move(*screen);
  devices->capture_ = std::make_unique<engine::ScreenCapture>(*devices->screen_);
  {
    auto held = devices->capture_->lock();
    engine::CapturedScreen shot = devices->capture_->captureScreenRGBA(held, 0, 0);
    if (shot.image == nullptr) {
      return Error::wrap("cannot capture the screen: ", shot.error ? shot.error : Error("no image"));
    }
  }
  auto injector = platform::makeInjector(displayName);
  if (!injector) return Error::wrap("cannot apply remote input: ", injector.error());
  devices->injector_ = std::move(*injector);
  devices->input_ = std::make_unique<engine::RemoteInjector>(*devices->injector_);
  return devices;
}

engine::HostMedia HostDevices::media() {
  engine::HostMedia media;
  media.screenSize = [capture = capture_.get()] {
    platform::PixelSize size = capture->screenSize();
    return std::pair<int64_t, int64_t>(size.width, size.height);
  };
  media.frameLoop = [capture = capture_.get()](std::shared_ptr<engine::framedConn> session, const Signal& stop,
                                               engine::StreamStatus status) {
    engine::hostFrameLoop(*capture, session, stop, status);
  };
  media.applyInput = [input = input_.get()](uint64_t session, const engine::InputEvent& event) {
    input->applyRemoteInput(event, engine::kInputSpace, engine::kInputSpace, session);
  };
  media.releaseInput = [input = input_.get()](uint64_t session) { input->releaseHeld(session); };
  return media;
}

}  // namespace wendlo::app
