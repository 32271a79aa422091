#pragma once
// How peers are named in records and status lines.

#include <string>
#include <string_view>

namespace wendlo::engine {

// Trimmed and cut to 64 code points; "Trusted Computer" when blank.
std::string boundedName(std::string_view text);

// The host part of "host:port" (IPv6 without brackets), the whole text when it does
// not split, empty for no address.
std::string remoteHost(std::string_view address);

}  // namespace wendlo::engine
