#pragma once
// The scrolling scene's text: the program an xterm runs, printing lines of made-up prose and
// code one at a time until a stop file appears, then keeping still until it is ended.

#include <string>

namespace wendlo::bench {

// Prints one line every kScrollLinePeriod to standard output; never returns normally.
int emitText(const std::string& stopFile);

}  // namespace wendlo::bench
