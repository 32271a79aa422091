#pragma once
// Comparing the client's decoded picture with the host's screen when the picture may be
// smaller than the screen (the host scales its capture down on a slow link).

#include <cstdint>
#include <vector>

#include "compare/latency.hpp"
#include "engine/view/canvas.hpp"

namespace wendlo::bench {

// The picture's pixels over `area` of a screenWidth × screenHeight screen, as 0xRRGGBB row by
// row, each screen pixel taken from the picture pixel it maps to. Large areas are sampled on a
// grid of at most about 1000 points: the check runs on the client's receive task for every
// open probe and every picture, and must not slow the client it measures.
std::vector<uint32_t> sampleArea(const engine::RemoteFrame& picture, const Area& area, int screenWidth,
                                 int screenHeight);

// Whether at least `pixels` samples differ from `before` by more than `step` in a channel.
bool areaChanged(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after, int step, int pixels);

// PSNR in dB over red, green and blue of the picture, scaled up bilinearly to the screen's
// size when it is smaller, against the screen (0xXXRRGGBB pixels); 100 when equal.
double pictureQuality(const engine::RemoteFrame& picture, const uint32_t* screen, int width, int height);

}  // namespace wendlo::bench
