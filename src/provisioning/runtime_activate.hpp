// Activation makes the approved runtime of a target the active one: it reuses a folder that passes
// the full file check or extracts the archive parts afresh, checks the bundle metadata, runs the
// runtime's health check and records the folder in the runtime pointer "runtime-active.json".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/runtime_extract.hpp"

namespace vostrel::provisioning {

inline constexpr const char* kBundleMetadataFile = "bundle.json";
inline constexpr std::uint64_t kRuntimePointerReadCap = 65'536;
inline constexpr std::uint64_t kBundleMetadataMax = 65'536;

inline constexpr const char* kMsgNoApprovedRuntime = "no approved runtime for this platform";
inline constexpr const char* kMsgInvalidRuntimePointer = "invalid runtime pointer";
inline constexpr const char* kMsgInvalidRuntimeName = "invalid runtime name";
inline constexpr const char* kMsgRuntimeNotPrivateDir = "runtime is not a private directory";
inline constexpr const char* kMsgInvalidBundleMetadata = "invalid bundle metadata";
inline constexpr const char* kMsgIncompleteRuntime = "not a complete runtime for this platform";

struct RuntimePointer {
  std::string active;
  std::optional<std::string> previous;
  bool operator==(const RuntimePointer&) const = default;
};

// The runtime's health check for a runtime folder and the app-data folder it will run with; the
// caller passes the sidecar's runtime_health_check (tests pass their own).
using RuntimeHealthCheck =
    std::function<common::IoResult<void>(const common::Path& runtime_folder, const common::Path& health_folder)>;

common::IoResult<common::Path> activate_runtime(const TrustedCatalog& catalog, std::string_view target,
                                                const common::Path& app_data_dir, const common::Path& health_folder,
                                                const RuntimeHealthCheck& health_check,
                                                common::Clock& clock = common::system_clock());

common::IoResult<std::optional<RuntimePointer>> read_runtime_pointer(const common::Path& app_data_dir);
common::IoResult<void> write_runtime_pointer(const common::Path& app_data_dir, std::string_view active,
                                             const std::optional<std::string>& previous);
// The compact text: {"active":NAME,"previous":NAME-or-null}.
std::string runtime_pointer_text(std::string_view active, const std::optional<std::string>& previous);
common::IoResult<common::UniqueFd> lock_runtime_activation(const common::Path& app_data_dir);
common::IoResult<common::Path> check_runtime_dir(const common::Path& app_data_dir, std::string_view name,
                                                 std::string_view target);

}  // namespace vostrel::provisioning
