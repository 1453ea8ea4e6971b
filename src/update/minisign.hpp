// Minisign public keys and signatures as the update check reads them, and the check of a package
// against them: the key ids must match, a prehashed ("ED") signature covers the BLAKE2b-512 digest
// of the package, a legacy ("Ed") one the package itself, and the global signature covers the
// signature and its trusted comment. The package may be fed in pieces.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "update/updater/errors.hpp"

namespace vostrel::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignKind { Legacy, Prehashed };

struct MinisignSignature {
  MinisignKind kind = MinisignKind::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding whose bytes are UTF-8 text. Errors: kind 14 (base64) with the
// decoder's message, or kind 15 carrying the text as given.
std::expected<std::string, updater::UpdaterError> decode_base64_text(std::string_view text);

// The text of a public-key file: an "untrusted comment:" line, then the key line. Errors are of kind Signature.
std::expected<MinisignPublicKey, updater::UpdaterError> signature_key_decode(std::string_view text);
// The text of a signature file: untrusted comment, signature line, trusted comment, global
// signature. Errors are of kind Signature.
std::expected<MinisignSignature, updater::UpdaterError> signature_decode(std::string_view text);

// Checks one package fed in pieces. The key id and the global signature are checked when it is
// made; a prehashed signature is then checked over the digest of what was fed, a legacy one over
// the whole package handed to finish_legacy.
class MinisignCheck {
 public:
  static std::expected<MinisignCheck, updater::UpdaterError> start(const MinisignPublicKey& key,
                                                                   const MinisignSignature& signature);
  MinisignKind kind() const { return signature_.kind; }
  // Prehashed signatures only; legacy ones ignore what is fed.
  void update(std::string_view piece);
  std::expected<void, updater::UpdaterError> finish_prehashed();
  std::expected<void, updater::UpdaterError> finish_legacy(std::string_view whole_package) const;

 private:
  MinisignPublicKey key_;
  MinisignSignature signature_;
  crypto_generichash_state digest_{};
};

// The whole check over bytes in memory: the public-key text and the signature text are base64
// of the two files' texts, as the updater settings and the release manifest carry them.
std::expected<void, updater::UpdaterError> verify_update_signature(std::string_view package,
                                                                   std::string_view pubkey_text,
                                                                   std::string_view signature_text);

}  // namespace vostrel::update
