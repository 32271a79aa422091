#pragma once
// The latency distributions as an SVG picture: one panel per scene and link that measured
// latency, each with the cumulative distribution of Wendlo's samples and of the peer's. The
// time axis is logarithmic and the share axis stretches the tail (50 %, 90 % and 99 % are
// evenly spaced), so a difference in the 99th percentile reads at a glance.

#include <string>
#include <vector>

#include "compare/run_result.hpp"

namespace wendlo::bench {

// An empty text when no run measured latency.
std::string latencyChartSvg(const std::vector<RunResult>& results);

}  // namespace wendlo::bench
