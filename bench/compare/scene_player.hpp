#pragma once
// The scene player: the X client that makes a scene happen on the Xvfb display, run as a
// child process of the benchmark (bench_compare --play SCENE --display :N) so that its CPU
// is not counted as the client's.
//
// It prints "ready X Y W H" (the scene's main window, zeros when it has none) once the
// scene is set up and animating; it stops animating when its standard input closes and
// exits on SIGTERM, ending any program it started. In a host-driven scene SIGUSR1 starts
// the scene's input, which it injects with XTest, printing "cause NANOSECONDS X Y W H" (the
// steady clock when it sent the event, the area that will change) for each event whose
// effect shows; when its input closes it stops and prints "stopped N" (events injected).

#include <string>

namespace wendlo::bench {

int playScene(const std::string& scene, const std::string& display);

}  // namespace wendlo::bench
