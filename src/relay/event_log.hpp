#pragma once
// One line per event on standard output, prefixed with the UTC time. Callers pass
// only what is safe to show: never a token, a signature or a tunnel byte.

#include <string_view>

namespace wendlo::relay {

void logEvent(std::string_view line);

}  // namespace wendlo::relay
