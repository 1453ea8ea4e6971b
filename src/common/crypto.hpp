// Digests, keyed digests, constant-time comparison, hex and the system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  void update(const void* data, std::size_t size);
  // The digest of everything so far; the object then starts over for the next one (reuse it).
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
// The keyed SHA-256 digest as 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Compares without an early exit; texts of different length are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string to_hex_lower(std::string_view bytes);
template <std::size_t N>
std::string to_hex_lower(const std::array<std::uint8_t, N>& bytes) {
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Lower- or upper-case hex to bytes; none for an odd length or a character that is no hex digit.
std::optional<std::string> from_hex(std::string_view hex);

// n bytes from the system's random source (getrandom), or the system's text for why it failed.
std::expected<std::string, std::string> try_random_bytes(std::size_t n);
// The same, panicking when the source fails.
std::string random_bytes(std::size_t n);

}  // namespace vostrel::common
