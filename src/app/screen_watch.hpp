#pragma once
// What `wendlo-cli connect` does with the remote screen: keeps the newest picture for
// --png and, with --stats, prints once a second how much has arrived.
//
// Threading: onFrame runs on the engine's receive task, latest and stop on any thread;
// the stats task is owned here and ends in stop() or the destructor.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/signal.hpp"
#include "engine/view/canvas.hpp"

namespace wendlo::app {

// "stats: frames 12 tiles 40 bytes 123456 fps 30.0": pictures shown, tiles and screen bytes
// received so far, and pictures per second over the last interval.
std::string statsLine(int64_t frames, int64_t tiles, int64_t bytes, double fps);

class ScreenWatch {
 public:
  // print takes whole lines and may be called from the stats task.
  ScreenWatch(std::function<void(const std::string&)> print, bool stats);
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // For the engine's Frame callback: stores the picture and returns at once.
  void onFrame(std::shared_ptr<const engine::RemoteFrame> frame);
  // The newest picture, or null before the first.
  std::shared_ptr<const engine::RemoteFrame> latest() const;
  // Ends the stats task; safe to repeat.
  void stop();

 private:
  void printStats();

  const std::function<void(const std::string&)> print_;
  mutable std::mutex mu_;  // guards latest_ and frames_
  std::shared_ptr<const engine::RemoteFrame> latest_;
  int64_t frames_ = 0;
  Signal stopped_;
  std::thread stats_;
};

}  // namespace wendlo::app
