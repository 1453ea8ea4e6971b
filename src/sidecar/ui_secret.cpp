#include "sidecar/ui_secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "common/folder_listing.hpp"

namespace vostrel::sidecar {
namespace {

using common::kSecretsFolder;
using common::kUiSecretFile;

constexpr std::string_view kTmpSuffix = ".tmp";

// The temporary file of this process's renewal: "ui-secret.<pid>.tmp" beside the target.
std::string renewal_tmp_name() {
  return std::string(kUiSecretFile) + "." + std::to_string(::getpid()) + std::string(kTmpSuffix);
}

// A name a renewal's temporary file has: "ui-secret.", digits, ".tmp".
bool is_renewal_tmp_name(std::string_view name) {
  const std::string prefix = std::string(kUiSecretFile) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(kTmpSuffix)) return false;
  const std::string_view pid = name.substr(prefix.size(), name.size() - prefix.size() - kTmpSuffix.size());
  if (pid.empty()) return false;
  for (char c : pid)
    if (c < '0' || c > '9') return false;
  return true;
}

std::unexpected<std::string> clear_failed(std::string_view why) {
  return std::unexpected(std::string(kMsgClearUiSecret) + std::string(why));
}

}  // namespace

std::expected<std::string, std::string> make_secret(const RandomSource& random, std::string_view failure) {
  auto bytes = random ? random(kSecretBytes) : common::try_random_bytes(kSecretBytes);
  if (!bytes) return std::unexpected(std::string(failure) + bytes.error());
  if (bytes->size() != kSecretBytes)
    return std::unexpected(std::string(failure) + "the source gave " + std::to_string(bytes->size()) + " bytes");
  return common::to_hex_lower(*bytes);
}

bool is_lower_hex_secret(std::string_view secret) {
  if (secret.size() < 32) return false;
  for (char c : secret)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::shared_ptr<UiSecret>, std::string> UiSecret::make(common::Path app_data, RandomSource random) {
  auto first = make_secret(random, kMsgNoRandomUi);
  if (!first) return std::unexpected(first.error());
  return std::make_shared<UiSecret>(std::move(app_data), std::move(*first), std::move(random));
}

UiSecret::UiSecret(common::Path app_data, std::string first, RandomSource random)
    : app_data_(std::move(app_data)), random_(std::move(random)), current_(std::move(first)) {}

std::string UiSecret::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

common::IoResult<std::string> UiSecret::renew() {
  auto fresh = make_secret(random_, kMsgNoRandomUi);
  if (!fresh) return common::io_fail(common::IoErrorKind::Other, fresh.error());
  std::lock_guard lock(mutex_);
  auto folder = common::open_folder_nofollow_at(AT_FDCWD, app_data_ / kSecretsFolder);
  if (!folder) return std::unexpected(folder.error());
  // Whatever holds the temporary name (a killed renewal's file, a link, a folder) goes first: a
  // folder there would otherwise refuse every renewal and keep the gate shut until a restart.
  const std::string tmp = renewal_tmp_name();
  (void)common::remove_tree_nofollow_at(folder->get(), tmp);
  auto written = common::write_via_tmp_at(folder->get(), tmp, kUiSecretFile, *fresh, 0600);
  if (!written) return std::unexpected(written.error());
  current_ = *fresh;
  return current_;
}

std::expected<void, std::string> UiSecret::clear_stale() const {
  auto folder = common::open_folder_nofollow_at(AT_FDCWD, app_data_ / kSecretsFolder);
  if (!folder) {
    if (folder.error().kind == common::IoErrorKind::NotFound) return {};
    return clear_failed(folder.error().message);
  }
  if (::unlinkat(folder->get(), std::string(kUiSecretFile).c_str(), 0) != 0 && errno != ENOENT)
    return clear_failed(common::io_error_from_errno(errno).message);
  // A renewal killed before its move left its temporary file; it holds a secret no page has.
  // A folder of such a name stays: unlinkat refuses it.
  if (auto entries = common::list_folder_at(folder->get()))
    for (const auto& entry : *entries)
      if (is_renewal_tmp_name(entry.name)) (void)::unlinkat(folder->get(), entry.name.c_str(), 0);
  return {};
}

}  // namespace vostrel::sidecar
