#pragma once
// Readable failure messages for geometry records.

#include <ostream>

#include "shell/geometry.hpp"

namespace wendlo::shell {

inline void PrintTo(const nsPoint& p, std::ostream* os) { *os << "(" << p.X << ", " << p.Y << ")"; }

inline void PrintTo(const nsRect& r, std::ostream* os) {
  *os << "(" << r.Origin.X << ", " << r.Origin.Y << ", " << r.Size.Width << ", " << r.Size.Height << ")";
}

}  // namespace wendlo::shell
