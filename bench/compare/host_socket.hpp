#pragma once
// The bytes a host has sent, counted the same way for both systems: TCP payload its
// listening port's connections have had acknowledged, as the kernel reports it (`ss`).
// TLS records and RFB framing count alike.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace wendlo::bench {

// Sum of bytes_acked over the established connections whose local port is `port`, read with
// `ss` behind prefix (e.g. {"ip", "netns", "exec", NAME} for the slow link's host side).
Result<int64_t> hostBytesAcked(int port, const std::vector<std::string>& prefix);

// The sum of every "bytes_acked:N" in ss's text.
int64_t sumBytesAcked(const std::string& ssText);

}  // namespace wendlo::bench
