#pragma once
// The results as Markdown: one table per link (scene × system, with Wendlo/peer ratios) and
// the goals of the comparison as ratios from the same run.

#include <string>
#include <vector>

#include "compare/machine.hpp"
#include "compare/run_result.hpp"

namespace wendlo::bench {

std::string markdownHeading(const MachineInfo& machine, int seconds, int peerQualityLevel);

// The rows of `link` in the order given; "—" where a figure does not apply.
std::string markdownTable(const std::vector<RunResult>& results, const std::string& link);

// Each goal with its measured ratio and whether it is met; goals whose runs are missing are left out.
std::string markdownGoals(const std::vector<RunResult>& results);

}  // namespace wendlo::bench
