#pragma once
// Pictures for the scenes, as 0x00RRGGBB pixels row by row. Every one is a pure function of
// its arguments, so a scene looks the same on every run. None is flat: JPEG would make
// flat colour trivially small.

#include <cstdint>
#include <vector>

namespace wendlo::bench {

inline constexpr uint32_t kDesktopColour = 0x2d5a87;

// A photo-like screen: smooth colour waves with fine detail and a little grain. Consecutive
// phases differ in every pixel.
std::vector<uint32_t> texturedScreen(int width, int height, int phase);

// One frame of video-like noise: soft blobs of colour with grain, different every frame.
std::vector<uint32_t> noiseFrame(int width, int height, int frame);

// An application window: a title bar and lines of text-like marks on a light page.
std::vector<uint32_t> windowPicture(int width, int height);

}  // namespace wendlo::bench
