// The archives stored in "component-downloads", judged against their pins: which are verified, the
// status answer of the setup page, and the repair that deletes archives failing their pins.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "provisioning/catalog.hpp"

namespace vostrel::provisioning {

inline constexpr std::string_view kMsgUnsafeStagingParent = "unsafe staging parent";
inline constexpr std::string_view kMsgStagingDirectoryUnsafe = "staging directory unsafe";
inline constexpr std::string_view kMsgStagedSizeOrType = "staged component size or type invalid";
inline constexpr std::string_view kMsgStagedChanged = "staged component changed during verification";
inline constexpr std::string_view kMsgStagedHashMismatch = "staged component hash mismatch";
inline constexpr std::string_view kMsgNoApprovedDownload = "no approved platform download is available";
inline constexpr std::string_view kMsgUnsafeRepairDirectory = "unsafe repair directory";
inline constexpr std::string_view kMsgNonregularRepairCandidate = "nonregular repair candidate refused";
inline constexpr std::string_view kMsgRepairCandidateChanged = "repair candidate changed during verification";
// The answer of the status command for any failure of the check.
inline constexpr std::string_view kMsgStagedIntegrityInvalid = "Staged component integrity invalid";

inline constexpr std::string_view kStatusVerifiedStaged = "verified-staged";
inline constexpr std::string_view kStatusNotInstalled = "not-installed";

using StagedComponent = std::pair<PrerequisiteArtifact, bool>;

common::IoResult<std::vector<StagedComponent>> verify_staged_components(const TrustedCatalog& catalog,
                                                                        std::string_view target,
                                                                        const common::Path& folder);
// The ComponentStatus answer, or "Staged component integrity invalid".
std::expected<common::Json, std::string> component_status_json(const TrustedCatalog& catalog, std::string_view target,
                                                               const common::Path& folder);
// Deletes the stored archives that fail their pins; answers how many.
common::IoResult<std::uint64_t> repair_staged_downloads(const TrustedCatalog& catalog, std::string_view target,
                                                        const common::Path& folder);

}  // namespace vostrel::provisioning
