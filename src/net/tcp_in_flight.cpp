#include "net/tcp_in_flight.hpp"

#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace wendlo::net::detail {

#if defined(__linux__)

std::optional<InFlight> socketInFlight(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 4.9 fill less of the record and measure no delivery rate.
  if (len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) return std::nullopt;
  // Written and not acknowledged, less written and not sent.
  int queued = 0;
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return std::nullopt;
  // Before the first round trip is measured the least one reads as the largest value.
  const uint32_t leastRtt = info.tcpi_min_rtt == UINT32_MAX ? 0 : info.tcpi_min_rtt;
  return InFlight{std::max(0, queued - unsent), static_cast<int64_t>(info.tcpi_delivery_rate),
                  std::chrono::microseconds(leastRtt)};
}

#else

// macOS has TCP_CONNECTION_INFO, but no build here could check code written for it.
std::optional<InFlight> socketInFlight(int /*fd*/) { return std::nullopt; }

#endif

}  // namespace wendlo::net::detail
