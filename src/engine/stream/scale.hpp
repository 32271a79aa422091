#pragma once
// Down-scaling of RGBA images for a capture size limit.

#include "engine/stream/image.hpp"
#include "engine/stream/rect.hpp"

namespace wendlo::engine {

// Bilinear down-scaling in 8-bit fixed point. Returns src itself when it already is
// width × height; otherwise fills dst (reallocated only when its size differs) and
// returns it. The first and last rows and columns of the result sample the first and
// last ones of src exactly. A side of 0 or less leaves dst unfilled.
const RGBAImage& scaleRGBABilinear(RGBAImage& dst, const RGBAImage& src, int width, int height);
// The same from borrowed pixels (any 4-byte channel order): always fills dst.
void scaleRGBABilinear(RGBAImage& dst, const RGBAView& src, int width, int height);
// Fills only the pixels of dst inside `area` (clipped to dst), with the bytes a whole scaling
// of src to dst's size gives there; the rest of dst is left as it is.
void scaleRGBABilinearArea(RGBAImage& dst, const RGBAView& src, Rect area);
// The pixels of a width × height scaling of a srcWidth × srcHeight image that read from
// `area` of the source: what must be scaled again when only that area changed.
Rect scaledArea(const Rect& area, int srcWidth, int srcHeight, int width, int height);

}  // namespace wendlo::engine
