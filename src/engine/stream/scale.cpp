#include "engine/stream/scale.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// GCC's and clang's vector types become SSE2 on x86-64 and NEON on arm64 without any
// target-specific header; elsewhere the scalar loops below do all of the work, with
// the same bytes as a result.
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector) && __has_builtin(__builtin_convertvector)
#define WENDLO_SCALE_VECTORS 1
#endif
#endif

namespace wendlo::engine {

namespace {

#ifdef WENDLO_SCALE_VECTORS
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U8x8 = uint8_t __attribute__((vector_size(8)));
#endif

// Where each destination column samples a vertically blended row. Kept between frames:
// it depends only on the two widths.
struct ColumnTable {
  int srcWidth = -1;
  int width = -1;
  std::vector<size_t> offset;    // index of the left pixel's first channel; its right neighbour follows
  std::vector<uint16_t> weight;  // 256 − fx, once per channel
};

// Which two source rows a destination row blends, and how.
struct RowStep {
  int y0;
  int y1;
  uint32_t fy;
};

// v = r0 × (256 − fy) + r1 × fy for every byte of two source rows: at most 255 × 256,
// so 16 bits hold it exactly. next0 and next1 are the rows the following call will read;
// fetching them early keeps the pass from waiting on memory at each new row.
void blendRows(uint16_t* __restrict v, const uint8_t* __restrict r0, const uint8_t* __restrict r1, size_t n,
               uint32_t fy, const uint8_t* next0, const uint8_t* next1) {
  const uint16_t a = static_cast<uint16_t>(256 - fy);
  const uint16_t b = static_cast<uint16_t>(fy);
  size_t k = 0;
#ifdef WENDLO_SCALE_VECTORS
  if constexpr (std::endian::native == std::endian::little) {
    // Sixteen bytes read as eight 16-bit lanes: even and odd bytes are blended apart
    // and then interleaved again, which both compilers keep in plain 16-bit lanes.
    for (; k + 16 <= n; k += 16) {
      if (k % 64 == 0) {
        __builtin_prefetch(next0 + k);
        __builtin_prefetch(next1 + k);
      }
      U16x8 c0;
      U16x8 c1;
      std::memcpy(&c0, r0 + k, 16);
      std::memcpy(&c1, r1 + k, 16);
      const U16x8 even = (c0 & 0xff) * a + (c1 & 0xff) * b;
      const U16x8 odd = (c0 >> 8) * a + (c1 >> 8) * b;
      const U16x8 lo = __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
      const U16x8 hi = __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
      std::memcpy(v + k, &lo, 16);
      std::memcpy(v + k + 8, &hi, 16);
    }
  }
#else
  static_cast<void>(next0);
  static_cast<void>(next1);
#endif
  for (; k < n; ++k) v[k] = static_cast<uint16_t>(r0[k] * a + r1[k] * b);
}

// out = (left × (256 − fx) + right × fx) >> 16 per colour channel, alpha 255.
void blendColumns(uint8_t* __restrict out, const uint16_t* __restrict v, const size_t* __restrict offset,
                  const uint16_t* __restrict weight, int width) {
  int j = 0;
#ifdef WENDLO_SCALE_VECTORS
  // Two destination pixels at a time. The full products need 24 bits, so the high and
  // low bytes of v are weighted apart: with H and L their blends (each at most 255 × 256),
  // (256 × H + L) >> 16 equals (H + (L >> 8)) >> 8, and no step leaves 16 bits.
  const U16x8 alpha = {0, 0, 0, 255, 0, 0, 0, 255};
  for (; j + 2 <= width; j += 2) {
    U16x8 p0;
    U16x8 p1;
    U16x8 wl;
    std::memcpy(&p0, v + offset[j], 16);
    std::memcpy(&p1, v + offset[j + 1], 16);
    std::memcpy(&wl, weight + 4 * static_cast<size_t>(j), 16);
    const U16x8 left = __builtin_shufflevector(p0, p1, 0, 1, 2, 3, 8, 9, 10, 11);
    const U16x8 right = __builtin_shufflevector(p0, p1, 4, 5, 6, 7, 12, 13, 14, 15);
    const U16x8 wr = 256 - wl;
    const U16x8 hi = (left >> 8) * wl + (right >> 8) * wr;
    const U16x8 lo = (left & 0xff) * wl + (right & 0xff) * wr;
    const U8x8 px = __builtin_convertvector(((hi + (lo >> 8)) >> 8) | alpha, U8x8);
    std::memcpy(out + 4 * static_cast<size_t>(j), &px, 8);
  }
#endif
  for (; j < width; ++j) {
    const uint16_t* p = v + offset[j];
    const uint32_t wl = weight[4 * static_cast<size_t>(j)];
    const uint32_t wr = 256 - wl;
    uint8_t* o = out + 4 * static_cast<size_t>(j);
    for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>((p[c] * wl + p[c + 4] * wr) >> 16);
    o[3] = 255;
  }
}

}  // namespace

// Vertical pass first: it runs over whole source rows in order and vectorises, and the
// horizontal pass then gathers once per destination pixel. Both orders give the same
// sums, as no intermediate is rounded.
const RGBAImage& scaleRGBABilinear(RGBAImage& dst, const RGBAImage& src, int width, int height) {
  if (width == src.width && height == src.height) return src;
  scaleRGBABilinear(dst, src.view(), width, height);
  return dst;
}

void scaleRGBABilinear(RGBAImage& dst, const RGBAView& src, int width, int height) {
  dst.resize(width, height);
  scaleRGBABilinearArea(dst, src, Rect{0, 0, width, height});
}

void scaleRGBABilinearArea(RGBAImage& dst, const RGBAView& src, Rect area) {
  const int width = dst.width;
  const int height = dst.height;
  const int sw = src.width;
  const int sh = src.height;
  if (src.empty() || width <= 0 || height <= 0) return;
  const int i0 = static_cast<int>(std::clamp<int64_t>(area.minY, 0, height));
  const int i1 = static_cast<int>(std::clamp<int64_t>(area.maxY, 0, height));
  const int j0 = static_cast<int>(std::clamp<int64_t>(area.minX, 0, width));
  const int j1 = static_cast<int>(std::clamp<int64_t>(area.maxX, 0, width));
  if (i0 >= i1 || j0 >= j1) return;

  const int64_t dx = std::max(1, width - 1);
  const int64_t dy = std::max(1, height - 1);
  // Kept per thread so that scaling a frame allocates nothing once warmed up.
  thread_local ColumnTable columns;
  if (columns.srcWidth != sw || columns.width != width) {
    columns.offset.resize(static_cast<size_t>(width));
    columns.weight.resize(4 * static_cast<size_t>(width));
    for (int j = 0; j < width; ++j) {
      const int64_t sx = int64_t{sw - 1} * j * 256 / dx;
      columns.offset[j] = 4 * static_cast<size_t>(sx / 256);
      std::fill_n(columns.weight.begin() + 4 * j, 4, static_cast<uint16_t>(256 - sx % 256));
    }
    columns.srcWidth = sw;
    columns.width = width;
  }
  // One blended row plus a copy of its last pixel, so that the right neighbour of every
  // sampled pixel can be read; where x1 is clamped to the last column, that copy is it.
  // Only the source bytes that the area's columns read are blended.
  thread_local std::vector<uint16_t> blended;
  const size_t n = 4 * static_cast<size_t>(sw);
  blended.resize(n + 4);
  const size_t first = columns.offset[j0];
  const size_t last = std::min(n, columns.offset[j1 - 1] + 8);
  const int columnCount = j1 - j0;

  auto rowAt = [&](int i) {
    const int64_t sy = int64_t{sh - 1} * i * 256 / dy;
    const int y0 = static_cast<int>(sy / 256);
    return RowStep{y0, std::min(y0 + 1, sh - 1), static_cast<uint32_t>(sy % 256)};
  };
  RowStep prev{-1, -1, 0};
  RowStep cur = rowAt(i0);
  for (int i = i0; i < i1; ++i) {
    const RowStep next = i + 1 < i1 ? rowAt(i + 1) : cur;
    uint8_t* out = dst.row(i) + 4 * static_cast<size_t>(j0);
    if (cur.y0 == prev.y0 && cur.fy == prev.fy) {
      // Up-scaling can sample the same rows with the same weight twice.
      std::memcpy(out, dst.row(i - 1) + 4 * static_cast<size_t>(j0), 4 * static_cast<size_t>(columnCount));
    } else {
      // Rows this one already reads stand in when the next one needs no new row.
      const uint8_t* next0 = src.row(next.y0 > cur.y1 ? next.y0 : cur.y1);
      const uint8_t* next1 = src.row(next.y1);
      blendRows(blended.data() + first, src.row(cur.y0) + first, src.row(cur.y1) + first, last - first, cur.fy,
                next0 + first, next1 + first);
      if (last == n) std::copy_n(blended.data() + n - 4, 4, blended.data() + n);
      blendColumns(out, blended.data(), columns.offset.data() + j0, columns.weight.data() + 4 * static_cast<size_t>(j0),
                   columnCount);
    }
    prev = cur;
    cur = next;
  }
}

Rect scaledArea(const Rect& area, int srcWidth, int srcHeight, int width, int height) {
  // Destination index j samples source columns floor(s) and floor(s) + 1, s = j × (sw − 1) / (w − 1):
  // it reads [x0, x1) only for j between (x0 − 1) × (w − 1) / (sw − 1) and x1 × (w − 1) / (sw − 1).
  auto span = [](int64_t lo, int64_t hi, int src, int dst) -> std::pair<int64_t, int64_t> {
    if (src <= 1 || dst <= 1) return {0, dst};
    const int64_t num = dst - 1;
    const int64_t den = src - 1;
    const int64_t from = lo <= 0 ? 0 : (lo - 1) * num / den;
    const int64_t to = hi * num / den + 1;
    return {std::clamp<int64_t>(from, 0, dst), std::clamp<int64_t>(to, 0, dst)};
  };
  if (area.maxX <= area.minX || area.maxY <= area.minY) return {};
  const auto [x0, x1] = span(area.minX, area.maxX, srcWidth, width);
  const auto [y0, y1] = span(area.minY, area.maxY, srcHeight, height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1, y1};
}

}  // namespace wendlo::engine
