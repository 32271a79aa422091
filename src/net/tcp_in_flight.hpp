#pragma once
// What a TCP socket has in flight. Apart from tcp.cpp because the system's full TCP_INFO
// record, which has the path's measurements, clashes with the C library's shorter one.

#include <optional>

#include "net/conn.hpp"

namespace wendlo::net::detail {

// None where the system cannot say (only Linux is read).
std::optional<InFlight> socketInFlight(int fd);

}  // namespace wendlo::net::detail
