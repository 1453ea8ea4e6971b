/*
 * Wraps the OpenSSL digest calls and the kernel's random source in plain value-returning
 * functions. The incremental hasher and the one-shot digest share one fetched algorithm, while the
 * keyed digest names its own. Digests come out as raw bytes, and the hex variants pass them
 * through the one encoder here. A missing algorithm ends in a panic, whereas bad hex or failing
 * randomness can be reported to the caller.
 */
#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/hex.hpp"
#include "common/panic.hpp"

namespace vostrel::common {

namespace {

// The algorithm is looked up once for the process: a lookup per digest costs more than hashing a
// small file. Never freed; the library keeps its providers loaded for the process anyway.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  expect(md != nullptr, "SHA-256 unavailable");
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  expect(impl_->ctx && EVP_DigestInit_ex2(impl_->ctx, sha256_algorithm(), nullptr) == 1, "SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer; skipping it leaves the digest unchanged.
  if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // The same context and algorithm serve the next digest.
  expect(EVP_DigestInit_ex2(impl_->ctx, nullptr, nullptr) == 1, "SHA-256 unavailable");
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex_lower(sha256(data)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex_lower(hmac_sha256(key, data));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, so one unequal byte keeps diff nonzero to the end and the
  // loop's length doesn't show where it was.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string to_hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are read as unsigned so the shift can't give a negative index: 0xAF gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::expected<std::string, std::string> try_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // One call may deliver fewer bytes than asked, so each round fills from where the last ended.
    // A signal before any data arrives only repeats the call.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  auto bytes = try_random_bytes(n);
  if (!bytes) panic("the system's random source failed");
  return std::move(*bytes);
}

}  // namespace vostrel::common
