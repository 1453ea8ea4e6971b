// The start decision: which of the two applications this start runs, the marker a failed runtime
// check leaves for the next start, and the re-check of the active runtime once the shell runs.
#pragma once

#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/host_target.hpp"
#include "provisioning/catalog.hpp"

namespace vostrel::provisioning {

inline constexpr std::string_view kStartTarget = platform::kHostRuntimeTarget;
inline constexpr const char* kMsgMarkerTaken = "marker taken: this start opens setup";
inline constexpr const char* kMsgMarkerWritten = "check failed: marker written";
inline constexpr const char* kMsgNoAppDataDir = "no app data directory";
inline constexpr const char* kMsgActiveNotApproved = "active runtime is not the approved runtime";

// What the decision works with; the no-argument forms below fill it from the system.
struct StartEnvironment {
  std::optional<common::Path> app_data_dir;
  std::string_view catalog_text;
  common::Clock* clock = nullptr;  // null: the system clock
};
StartEnvironment system_start_environment();

std::optional<common::Path> choose_start_runtime();
std::optional<common::Path> choose_start_runtime(const StartEnvironment& env);

bool recheck_active_runtime(const common::Path& started_folder);
bool recheck_active_runtime(const StartEnvironment& env, const common::Path& started_folder);

common::IoResult<void> mark_runtime_check_failed();
common::IoResult<void> mark_runtime_check_failed(const StartEnvironment& env);

std::optional<common::Path> verified_active_runtime(bool background);
std::optional<common::Path> verified_active_runtime(const StartEnvironment& env, bool background);

common::IoResult<void> clear_runtime_check_marker(const common::Path& app_data_dir);

common::IoResult<std::optional<common::Path>> check_active_runtime(const TrustedCatalog& catalog,
                                                                   std::string_view target,
                                                                   const common::Path& app_data_dir);
common::IoResult<std::optional<common::Path>> verify_active_runtime_files(
    const TrustedCatalog& catalog, std::string_view target, const common::Path& app_data_dir, bool background,
    common::Clock& clock = common::system_clock());
void remove_downloads_after_setup(const TrustedCatalog& catalog, std::string_view target,
                                  const common::Path& app_data_dir);

// Component by component: "\" and "/" alike, repeated separators and inner "." ignored.
bool same_folder(std::string_view a, std::string_view b);

}  // namespace vostrel::provisioning
