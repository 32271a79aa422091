#pragma once
// Where the running program is, and where an administrator puts files for it.

#include <string>

#include "core/result.hpp"

namespace wendlo::platform {

// The running executable as an absolute path; an error when the system cannot say.
Result<std::string> executablePath();

// The administrator's relay file: "/Library/Application Support/Zarvik/Wendlo/relay.url"
// on macOS, "/etc/zarvik/wendlo/relay.url" here.
std::string systemRelayFile();

}  // namespace wendlo::platform
