#pragma once
// The display and input devices a hosting engine uses, opened once per process.

#include <memory>
#include <string>

#include "core/result.hpp"
#include "engine/engine.hpp"
#include "engine/input/inject.hpp"
#include "engine/stream/capture.hpp"
#include "platform/injector.hpp"
#include "platform/screen.hpp"

namespace wendlo::app {

class HostDevices {
 public:
  // Opens the screen and the input injector of displayName (an X display; empty:
  // $DISPLAY) and captures once. A host that could not show its screen or apply input
  // would pair controllers and stream nothing, so each missing part is an error that
  // says what is missing.
  static Result<std::unique_ptr<HostDevices>> open(const std::string& displayName);
  HostDevices(const HostDevices&) = delete;
  HostDevices& operator=(const HostDevices&) = delete;

  // Valid while this object lives; it must outlive the engine it is given to.
  engine::HostMedia media();

 private:
  HostDevices() = default;

  std::unique_ptr<platform::Screen> screen_;
  std::unique_ptr<platform::Injector> injector_;
  std::unique_ptr<engine::ScreenCapture> capture_;
  std::unique_ptr<engine::RemoteInjector> input_;
};

}  // namespace wendlo::app
