// The first half of an update check: the configured endpoints asked in turn for the release
// manifest (placeholders filled with this platform's words, at most 2 MiB of metadata), the
// newer-version decision and the choice of the package entry for this program. Its result is no
// update, a failure, or the `Update` record of a newer release.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "platform/update_target.hpp"
#include "update/update_http.hpp"
#include "update/updater/component.hpp"
#include "update/updater/manifest.hpp"

namespace vostrel::update {

inline constexpr const char* kMetadataTooLarge = "updater metadata exceeds size limit";

// The running version for a URL: bytes 0x00-0x1F, 0x7F-0xFF and '+' become "%XX" (upper-case hex).
std::string percent_encode_version(std::string_view version);

// The endpoint's text with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// filled in, percent-encoded spellings first.
std::string fill_endpoint_template(std::string_view endpoint, const updater::Updater& updater,
                                   const platform::UpdateTarget& platform = platform::this_update_target());

// Appends the piece unless the buffer would pass the cap; then an invalid-data error with
// kMetadataTooLarge and the buffer unchanged.
common::IoResult<void> append_capped(std::string& buffer, std::string_view piece, std::size_t cap);

// The names a check without a set target tries, in order: "os-arch-installer", then "os-arch".
std::vector<std::string> fallback_target_names(const platform::UpdateTarget& platform);

struct ChosenEntry {
  std::string target;
  updater::ReleaseManifestPlatform entry;
};

std::expected<common::Url, updater::UpdaterError> release_url_for_target(const updater::RemoteRelease& release,
                                                                         const std::string& target);
std::expected<std::string, updater::UpdaterError> release_signature_for_target(const updater::RemoteRelease& release,
                                                                               const std::string& target);
// The set target only, or the first fallback name with an entry (kind 11 naming every name tried).
std::expected<ChosenEntry, updater::UpdaterError> select_update_target(
    const updater::Updater& updater, const updater::RemoteRelease& release,
    const platform::UpdateTarget& platform = platform::this_update_target());

// The updater's comparator, or the release version above the running one (build part included).
bool release_is_newer(const updater::Updater& updater, const updater::RemoteRelease& release);

struct FetchedRelease {
  updater::RemoteRelease release;
  common::Json manifest;  // the parsed answer
};

struct NoUpdate {};

// Step A: the endpoints in order. No update for a 204 answer.
std::expected<std::variant<NoUpdate, FetchedRelease>, updater::UpdaterError> fetch_release_manifest(
    const updater::Updater& updater, const UpdateNetwork& network);

// The record the component builds for a release and its chosen entry.
updater::Update build_update(const updater::Updater& updater, const FetchedRelease& fetched, const ChosenEntry& chosen);

// Steps A and B: no update, or the `Update` of a newer release with its parsed manifest.
struct FoundUpdate {
  updater::Update update;
  common::Json manifest;
};
std::expected<std::variant<NoUpdate, FoundUpdate>, updater::UpdaterError> check_for_release(
    const updater::Updater& updater, const UpdateNetwork& network);

}  // namespace vostrel::update
