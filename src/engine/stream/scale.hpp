#pragma once
// Down-scaling of RGBA images for a capture size limit.

#include "engine/stream/image.hpp"

namespace wendlo::engine {

// Bilinear down-scaling in 8-bit fixed point. Returns src itself when it already is
// width × height; otherwise fills dst (reallocated only when its size differs) and
// returns it. The first and last rows and columns of the result sample the first and
// last ones of src exactly. A side of 0 or less leaves dst unfilled.
const RGBAImage& scaleRGBABilinear(RGBAImage& dst, const RGBAImage& src, int width, int height);
// The same from borrowed pixels (any 4-byte channel order): always fills dst.
void scaleRGBABilinear(RGBAImage& dst, const RGBAView& src, int width, int height);

}  // namespace wendlo::engine
