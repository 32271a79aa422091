#pragma once
// The whole comparison: every chosen scene for every chosen system over every chosen link,
// then the tables and goals on standard output (progress goes to standard error).

#include "compare/options.hpp"

namespace wendlo::bench {

// The exit status: 0 when every run was measured.
int runComparison(const CompareOptions& options);

}  // namespace wendlo::bench
