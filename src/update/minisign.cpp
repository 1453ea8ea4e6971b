/*
 * Turns the texts of a minisign key and signature into fixed-size fields and checks a package
 * against them. verify_update_signature runs the whole path: base64, parsing,
 * MinisignCheck::start, then the finish that fits the signature's kind. A caller with a package in
 * pieces calls start, then update for each piece in order, then finish_prehashed once. The running
 * digest inside the check is the state that these calls share.
 */
#include "update/minisign.hpp"

#include <cstring>
#include <vector>

#include "common/io.hpp"
#include "common/utf8.hpp"
#include "update/settings_vetting.hpp"

namespace vostrel::update {
namespace {

using updater::make_error;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

// This prefix has no space at its end, while the next one does: its length is used to cut out the
// trusted comment, so that space must not end up in the comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<UpdaterError> signature_error(std::string text) {
  return std::unexpected(make_error(UpdaterErrorKind::Signature, std::move(text)));
}

// Lines end at a line feed; a carriage return before it is dropped. A last line without a line
// feed counts; the empty piece after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b". The pieces are views into the text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, end + 1 would wrap round to 0 on a last line with no line feed, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Used on the base64 lines only; the trusted comment is signed, so its spaces must stay.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Copies exactly N bytes without checking the source. Callers must first prove the length, as the
// 42, 74 and 64 byte checks below do.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

std::expected<std::string, UpdaterError> decode_base64_text(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return std::unexpected(make_error(UpdaterErrorKind::Base64, "invalid base64 text"));
  if (!common::is_valid_utf8(*bytes))
    return std::unexpected(make_error(UpdaterErrorKind::SignatureNotUtf8, std::string(text)));
  return std::move(*bytes);
}

std::expected<MinisignPublicKey, UpdaterError> signature_key_decode(std::string_view text) {
  auto lines = split_lines(text);
  // The line count is tested first, so the indexing is in range. Lines after the second are
  // ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return signature_error("the public key is not a minisign public-key file");
  auto raw = base64_decode_strict(trim_spaces(lines[1]));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 0, 2 and 10 below.
  if (!raw || raw->size() != 42) return signature_error("the public key line is not a minisign key");
  if (raw->compare(0, 2, "Ed") != 0) return signature_error("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, UpdaterError> signature_decode(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return signature_error("the signature is not a minisign signature file");
  auto raw = base64_decode_strict(trim_spaces(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return signature_error("the signature line is not a minisign signature");
  MinisignSignature sig;
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The two markers differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") {
    sig.kind = MinisignKind::Prehashed;
  } else if (algorithm == "Ed") {
    sig.kind = MinisignKind::Legacy;
  } else {
    return signature_error("the signature uses an unknown algorithm");
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Copied untrimmed, because the global signature covers these exact bytes; only a carriage
  // return at the line's end has been dropped by split_lines.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode_strict(trim_spaces(lines[3]));
  if (!global || global->size() != 64) return signature_error("the global signature is not a signature");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

std::expected<MinisignCheck, UpdaterError> MinisignCheck::start(const MinisignPublicKey& key,
                                                                const MinisignSignature& signature) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and each check may call it again.
  if (sodium_init() < 0) return signature_error("the signature library could not start");
  // Compared before any signature is verified, so a package signed with a different key gets its
  // own message rather than a general mismatch.
  if (key.key_id != signature.key_id) return signature_error("the package was signed with another key");
  // The global signature covers the signature bytes followed by the trusted comment.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // A comment of 6 bytes makes 70 signed bytes: 64 of signature, then the comment with no
  // separator.
  signed_part += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return signature_error("the signature's trusted comment does not match its global signature");
  MinisignCheck check;
  check.key_ = key;
  check.signature_ = signature;
  // No key is used, and the digest length set here must equal the one asked for in
  // finish_prehashed.
  crypto_generichash_init(&check.digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return check;
}

void MinisignCheck::update(std::string_view piece) {
  if (signature_.kind != MinisignKind::Prehashed) return;
  // Where the package is cut does not matter, but the order does: "ab" then "c" gives the digest
  // of "abc".
  crypto_generichash_update(&digest_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::expected<void, UpdaterError> MinisignCheck::finish_prehashed() {
  // For a legacy signature update has hashed nothing, so the digest would say nothing about the
  // package.
  if (signature_.kind != MinisignKind::Prehashed) return signature_error("a legacy signature needs the whole package");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // This closes the digest state; checking another package needs a new start.
  crypto_generichash_final(&digest_, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0)
    return signature_error("the package does not match its signature");
  return {};
}

std::expected<void, UpdaterError> MinisignCheck::finish_legacy(std::string_view whole_package) const {
  // The mirror of the guard in finish_prehashed: a prehashed signature was made over the digest,
  // so verifying it over the raw bytes would fail even for a good package.
  if (signature_.kind != MinisignKind::Legacy)
    return signature_error("a prehashed signature needs the package's digest");
  if (crypto_sign_verify_detached(signature_.signature.data(),
                                  reinterpret_cast<const unsigned char*>(whole_package.data()), whole_package.size(),
                                  key_.key.data()) != 0)
    return signature_error("the package does not match its signature");
  return {};
}

std::expected<void, UpdaterError> verify_update_signature(std::string_view package, std::string_view pubkey_text,
                                                          std::string_view signature_text) {
  // The key is decoded and parsed before the signature, so when both texts are bad the key's error
  // is the one returned.
  auto key_file = decode_base64_text(pubkey_text);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = signature_key_decode(*key_file);
  if (!key) return std::unexpected(key.error());
  auto sig_file = decode_base64_text(signature_text);
  if (!sig_file) return std::unexpected(sig_file.error());
  auto sig = signature_decode(*sig_file);
  if (!sig) return std::unexpected(sig.error());
  auto check = MinisignCheck::start(*key, *sig);
  if (!check) return std::unexpected(check.error());
  // The signature's own marker picks the branch. A legacy package goes in whole; a prehashed one
  // is fed as a single piece.
  if (check->kind() == MinisignKind::Legacy) return check->finish_legacy(package);
  check->update(package);
  return check->finish_prehashed();
}

}  // namespace vostrel::update
