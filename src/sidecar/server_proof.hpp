// The proof that a loopback server belongs to the running runtime: a keyed challenge over a fresh
// TCP connection. The server must send back, within the time limits and the first 4 KiB of its
// reply, the lower-case hex HMAC-SHA-256 (keyed with the runtime's proof key) over the address it
// was asked on, our nonce and the local port of our end of that connection, which only the
// server that accepted that very connection can know.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace vostrel::sidecar {

enum class ProofOutcome : std::uint8_t {
  Proven = 0,
  // No connection within the connect limit.
  Unreachable = 1,
  // Connected, but no expected digest in time, a failure after the connection, or a reply too long.
  Unproven = 2,
};

inline constexpr std::chrono::milliseconds kProofConnectLimit{1'000};
inline constexpr std::chrono::milliseconds kProofReadExtension{2'000};
inline constexpr std::size_t kProofReplyCap = 4'096;
inline constexpr std::size_t kProofReadPiece = 1'024;
inline constexpr std::string_view kProofPath = "/sidecar-proof";

// Waits until the connected socket can be read (bytes, end or error) or the limit passes: true
// when it can be read. The program polls the socket; tests step a fake clock instead.
using ReadableWait = std::function<bool(int fd, std::chrono::milliseconds limit)>;

struct ProofEnv {
  common::Clock* clock = &common::system_clock();
  ReadableWait wait{};  // empty: poll the socket
};

// hmac_sha256_hex(key, "127.0.0.1:{port}:{nonce}:{local port}").
std::string proof_mac(std::string_view key, std::uint16_t port, std::string_view nonce, std::uint16_t local_port);
// The request, sent in one write.
std::string proof_request(std::uint16_t port, std::string_view nonce);

// Proves the server on 127.0.0.1:port. When the connect limit has passed without a byte of reply,
// `on_slow` runs once (the pages shut their gate while the proof is slow) and the reply gets the
// read extension on top.
ProofOutcome prove_loopback_server(std::uint16_t port, std::string_view nonce, std::string_view key,
                                   std::chrono::milliseconds connect_limit, std::chrono::milliseconds read_extension,
                                   const std::function<void()>& on_slow, const ProofEnv& env = {});

}  // namespace vostrel::sidecar
