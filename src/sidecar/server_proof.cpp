/*
 * Proves that the server on a loopback port knows the shared key. The client connects, works out
 * the code the server must answer on this connection, sends a nonce, and reads until the code
 * turns up, the time runs out or the reply grows too large. Its own local port goes into the code,
 * so one made for a connection from another port does not match. The key itself is never sent.
 */
#include "sidecar/server_proof.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "platform/loopback_socket.hpp"
#include "sidecar/ui_services.hpp"

namespace vostrel::sidecar {
namespace {

using common::UniqueFd;
using std::chrono::milliseconds;

// Rounds up, so 0.3 ms left becomes 1 ms; rounded down to 0 it would make poll return at once
// although time remains.
milliseconds left_until(common::MonoTime deadline, const common::Clock& clock) {
  const auto now = clock.monotonic_now();
  if (now >= deadline) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(deadline - now);
}

// False covers a timeout, an interrupted call and an error alike. A hang-up counts as readable,
// and the recv that follows then reports the end.
bool poll_readable(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(limit.count(), 60'000)));
  return n > 0;
}

std::optional<std::uint16_t> local_port_of(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return std::nullopt;
}

// One write of the whole request, waiting at most the limit for room to write.
bool write_request(int fd, std::string_view text, milliseconds limit, const common::Clock& clock) {
  const auto deadline = clock.monotonic_now() + limit;
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = left_until(deadline, clock);
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// For port 5174, nonce abc and local port 40000 the signed text is the address followed by
// :5174:abc:40000. The server must join the same parts in the same order, or the codes differ.
std::string proof_mac(std::string_view key, std::uint16_t port, std::string_view nonce, std::uint16_t local_port) {
  std::string text(kLoopbackAddress);
  text += ":" + std::to_string(port) + ":";
  text += nonce;
  text += ":" + std::to_string(local_port);
  return common::hmac_sha256_hex(key, text);
}

std::string proof_request(std::uint16_t port, std::string_view nonce) {
  std::string text = "GET ";
  text += kProofPath;
  text += "?nonce=";
  text += nonce;
  text += "&peer HTTP/1.1\r\nHost: ";
  text += kLoopbackAddress;
  text += ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  return text;
}

ProofOutcome prove_loopback_server(std::uint16_t port, std::string_view nonce, std::string_view key,
                                   milliseconds connect_limit, milliseconds read_extension,
                                   const std::function<void()>& on_slow, const ProofEnv& env) {
  const common::Clock& clock = *env.clock;
  // Taken before the connect, so connecting and writing use up part of the first read deadline.
  const auto start = clock.monotonic_now();
  // Made in non-blocking mode and left that way.
  UniqueFd fd = platform::connect_loopback_within(port, connect_limit, clock);
  if (!fd) return ProofOutcome::Unreachable;
  const auto local_port = local_port_of(fd.get());
  if (!local_port) return ProofOutcome::Unproven;
  const std::string expected = proof_mac(key, port, nonce, *local_port);
  if (!write_request(fd.get(), proof_request(port, nonce), connect_limit, clock)) return ProofOutcome::Unproven;

  auto deadline = start + connect_limit;
  bool extended = false;
  std::string reply;
  char piece[kProofReadPiece];
  while (reply.size() <= kProofReplyCap) {
    if (clock.monotonic_now() >= deadline) {
      // Only a server that has sent nothing gets the extension, and only once. With limits of 2 s
      // and 8 s, reading ends 10 s after the start at the latest, but a reply begun within the
      // first 2 s must also bring the code by then.
      if (extended || !reply.empty()) return ProofOutcome::Unproven;
      if (on_slow) on_slow();
      deadline = start + connect_limit + read_extension;
      extended = true;
      continue;
    }
    const auto left = std::max(left_until(deadline, clock), milliseconds(1));
    const bool readable = env.wait ? env.wait(fd.get(), left) : poll_readable(fd.get(), left);
    if (!readable) continue;
    const ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ProofOutcome::Unproven;
    reply.append(piece, static_cast<std::size_t>(n));
    // Searches all the text read so far, because the code may be split between two reads.
    if (reply.find(expected) != std::string::npos) return ProofOutcome::Proven;
  }
  return ProofOutcome::Unproven;
}

}  // namespace vostrel::sidecar
