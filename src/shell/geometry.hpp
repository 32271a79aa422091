#pragma once
// Geometry in points, laid out exactly like AppKit's NSPoint, NSSize and NSRect (CGFloat is
// a 64-bit float), so that these records pass to and from messages by value.

namespace wendlo::shell {

struct nsPoint {
  double X = 0;
  double Y = 0;
  bool operator==(const nsPoint&) const = default;
};

struct nsSize {
  double Width = 0;
  double Height = 0;
  bool operator==(const nsSize&) const = default;
};

struct nsRect {
  nsPoint Origin;
  nsSize Size;
  bool operator==(const nsRect&) const = default;
};

inline nsRect makeRect(double x, double y, double width, double height) { return {{x, y}, {width, height}}; }

// Half-open on both axes: x ≤ p.x < x + width and y ≤ p.y < y + height.
inline bool contains(const nsRect& r, nsPoint p) {
  return p.X >= r.Origin.X && p.X < r.Origin.X + r.Size.Width && p.Y >= r.Origin.Y && p.Y < r.Origin.Y + r.Size.Height;
}

}  // namespace wendlo::shell
