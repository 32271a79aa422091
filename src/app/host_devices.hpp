#pragma once
// The display and input devices a hosting engine uses, opened once per process.

#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/input/inject.hpp"
#include "engine/stream/capture.hpp"
#include "platform/injector.hpp"
#include "platform/screen.hpp"

namespace wendlo::app {

class HostDevices {
 public:
  // displayName selects an X display (empty: $DISPLAY). A device that cannot be
  // opened stays absent: the host then shows a 0 × 0 screen or ignores input.
  explicit HostDevices(const std::string& displayName);
  HostDevices(const HostDevices&) = delete;
  HostDevices& operator=(const HostDevices&) = delete;

  // Valid while this object lives; it must outlive the engine it is given to.
  engine::HostMedia media();

 private:
  std::unique_ptr<platform::Screen> screen_;
  std::unique_ptr<platform::Injector> injector_;
  std::unique_ptr<engine::ScreenCapture> capture_;
  std::unique_ptr<engine::RemoteInjector> input_;
};

}  // namespace wendlo::app
