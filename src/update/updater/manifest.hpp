// The release manifest an update endpoint answers with: version, notes, publication date and
// the package location, either one for every target or one per target name.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/semver.hpp"
#include "common/url.hpp"

namespace vostrel::update::updater {

struct ReleaseManifestPlatform {
  common::Url url;
  std::string signature;  // minisign signature of the package, as base64 text
};

using PlatformMap = std::map<std::string, ReleaseManifestPlatform>;

struct RemoteRelease {
  common::SemVersion version;
  std::optional<std::string> notes;
  std::optional<common::OffsetDateTime> pub_date;
  // One location for every target, or one per target name.
  std::variant<ReleaseManifestPlatform, PlatformMap> data;
};

// Update metadata answers are read up to this many bytes.
inline constexpr std::size_t kManifestMaxBytes = 2 * 1024 * 1024;

inline constexpr const char* kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr const char* kSignatureNotSet = "the `signature` field was not set on the updater response";
inline constexpr const char* kInvalidPubDate = "invalid value for `pub_date`: ";

std::expected<RemoteRelease, std::string> release_from_json(const common::Json& value);

// The version member: a JSON text, every leading lower-case 'v' dropped, then a semantic version.
std::expected<common::SemVersion, std::string> parse_release_version(const common::Json& value);

// Reads a manifest body: at most kManifestMaxBytes, strict JSON (valid UTF-8, nesting limit,
// no repeated key in one object), then release_from_json.
std::expected<RemoteRelease, std::string> release_from_text(std::string_view body);

// The location for one target: the single location, or the map's entry; none when the map
// has no such target.
std::optional<ReleaseManifestPlatform> release_platform_for(const RemoteRelease& release, const std::string& target);

// The record as JSON, for tools: version and pub_date written back as text.
common::Json release_to_json(const RemoteRelease& release);

}  // namespace vostrel::update::updater
