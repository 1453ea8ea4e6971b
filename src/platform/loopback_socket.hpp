// TCP on the loopback address as our loopback clients and the port probe use it: the address of a
// port on 127.0.0.1, a connection made within a limit, and the time limits of a socket's sends and
// receives.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"
#include "common/io.hpp"

namespace vostrel::platform {

// 127.0.0.1:port.
sockaddr_in loopback_address(std::uint16_t port);

// A connection to 127.0.0.1:port, made in non-blocking mode and left that way, within `limit` on
// the clock; none when it is refused, fails or is not made in time.
common::UniqueFd connect_loopback_within(std::uint16_t port, std::chrono::milliseconds limit,
                                         const common::Clock& clock);

// Sets SO_SNDTIMEO or SO_RCVTIMEO (`option`) to the limit; best effort.
void set_socket_time_limit(int fd, int option, std::chrono::microseconds limit);

}  // namespace vostrel::platform
