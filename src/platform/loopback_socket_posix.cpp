#include "platform/loopback_socket.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace vostrel::platform {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

common::UniqueFd connect_loopback_within(std::uint16_t port, std::chrono::milliseconds limit,
                                         const common::Clock& clock) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  const auto deadline = clock.monotonic_now() + limit;
  while (true) {
    const auto now = clock.monotonic_now();
    if (now >= deadline) return {};
    // Rounded up: with 0.4 ms left this polls for 1 ms, where truncation to 0 would give up before
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no timeout; going round recomputes what is left, so repeated signals do not
    // extend the limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    break;
  }
  // A refused connect also ends the poll, so writability alone does not prove a connection.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

void set_socket_time_limit(int fd, int option, std::chrono::microseconds limit) {
  timeval tv{};
  // tv_usec must stay below a million: 1,500,000 microseconds become 1 s and 500,000. A zero limit
  // means no time limit to the socket.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace vostrel::platform
