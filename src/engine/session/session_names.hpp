#pragma once
// How peers are named in records and status lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace wendlo::engine {

// Trimmed and cut to 64 code points; "Trusted Computer" when blank.
std::string boundedName(std::string_view text);

// A peer's name as it is stored and shown: boundedName with control characters escaped,
// so that a name cannot break or forge a status line.
std::string shownName(std::string_view text);

// Longest text from the other side (a refusal) that a status line carries, in bytes.
inline constexpr size_t kMaxPeerTextBytes = 180;
// Such a text trimmed and cut to kMaxPeerTextBytes, never inside a character.
std::string boundedPeerText(std::string_view text);

// The host part of "host:port" (IPv6 without brackets), the whole text when it does
// not split, empty for no address.
std::string remoteHost(std::string_view address);

}  // namespace wendlo::engine
