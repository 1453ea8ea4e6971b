// The trusted catalog: the only list of runtime archives setup may download and of the runtime pins
// an activated runtime must match. The text is compiled in; every user reads and validates it anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::provisioning {

inline constexpr std::string_view kTargetWinX64 = "win-x64";
inline constexpr std::string_view kTargetLinuxX64 = "linux-x64";
inline constexpr std::string_view kTargetDarwinX64 = "darwin-x64";
inline constexpr std::string_view kTargetDarwinArm64 = "darwin-arm64";

// Errors of the catalog read; each is an I/O error of kind InvalidInput.
inline constexpr std::string_view kMsgMissingArtifacts = "missing artifacts";
inline constexpr std::string_view kMsgMissingId = "missing id";
inline constexpr std::string_view kMsgMissingTarget = "missing target";
inline constexpr std::string_view kMsgMissingUrl = "missing url";
inline constexpr std::string_view kMsgMissingSize = "missing size";
inline constexpr std::string_view kMsgMissingSha256 = "missing sha256";
inline constexpr std::string_view kMsgMissingLicense = "missing license";
inline constexpr std::string_view kMsgInvalidArtifact = "invalid or unpinned prerequisite artifact";
inline constexpr std::string_view kMsgDuplicateTarget = "duplicate prerequisite target";
inline constexpr std::string_view kMsgInvalidRuntimePins = "invalid runtime pins";
inline constexpr std::string_view kMsgInvalidRuntimeTarget = "invalid runtime target";

// Largest archive the catalog may pin: 2^31 bytes.
inline constexpr std::uint64_t kMaxArtifactSize = 2'147'483'648ULL;

struct PrerequisiteArtifact {
  std::string id;
  std::string target;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string license;
  bool operator==(const PrerequisiteArtifact&) const = default;
};

struct RuntimePin {
  std::string target;
  std::string bundleSha256;
  std::string sourceManifestSha256;
  bool operator==(const RuntimePin&) const = default;
};

struct TrustedCatalog {
  std::vector<PrerequisiteArtifact> artifacts;  // in the order of the catalog text
  std::vector<RuntimePin> runtime;              // ascending by target
};

// The catalog text built into this program (chosen at build time by VOSTREL_TRUSTED_CATALOG_FILE).
std::string_view builtin_catalog_text();

// Parses and validates the whole text; the first fault ends the read and no partial catalog is
// handed out.
common::IoResult<TrustedCatalog> read_trusted_catalog(std::string_view text);
// The built-in text, read anew.
common::IoResult<TrustedCatalog> read_builtin_catalog();

// Checks one artifact: URL shape (https, host, no credentials, query or fragment), id, target,
// size range, digest and licence.
common::IoResult<void> check_prerequisite_artifact(const PrerequisiteArtifact& artifact);
// Checks every artifact and that (id, target) is unique; the result carries no pins.
common::IoResult<TrustedCatalog> check_prerequisite_list(std::vector<PrerequisiteArtifact> artifacts);

// Exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text);
// One of the four targets, exact and case-sensitive.
bool is_known_target(std::string_view text);

// The first artifact whose id and target both match.
const PrerequisiteArtifact* find_artifact(const TrustedCatalog& catalog, std::string_view id, std::string_view target);
// The first pin of the target.
const RuntimePin* find_runtime_pin(const TrustedCatalog& catalog, std::string_view target);
// The target's artifacts whose id begins with "runtime-", in catalog order.
std::vector<PrerequisiteArtifact> runtime_archive_parts(const TrustedCatalog& catalog, std::string_view target);
// "runtime-" and the first 32 characters of the pin's sourceManifestSha256.
std::string runtime_folder_name(const RuntimePin& pin);

}  // namespace vostrel::provisioning
