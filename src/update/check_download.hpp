// One update check of the shell from the first request to a verified package on disk: the
// release check, the ready-update rules, the download streamed into the staging file while its
// SHA-256 and signature digest are taken (never held whole in memory, and refused past a size
// cap), the minisign check, and the package moved into place.
#pragma once

#include <cstdint>
#include <variant>

#include "common/io.hpp"
#include "update/ready_update.hpp"
#include "update/release_check.hpp"
#include "update/update_http.hpp"
#include "update/updater/component.hpp"
#include "update/updater/errors.hpp"

namespace vostrel::update {

// The largest package the check downloads.
inline constexpr std::uint64_t kPackageSizeCap = 512ull * 1024 * 1024;
inline constexpr const char* kPackageTooLarge = "update package exceeds size limit";

struct CheckEnvironment {
  UpdateNetwork network;
  const ReadyUpdate* ready = nullptr;  // the waiting update the rules look at; none: nothing waits
  ServiceHoldsUpdate service_holds_update;
  std::uint64_t package_cap = kPackageSizeCap;
};

using CheckOutcome = std::variant<updater::UpdaterError, NoUpdate, ReadyUpdateRecord>;

CheckOutcome check_and_download_update(const updater::Updater& updater, const common::Path& app_data,
                                       const CheckEnvironment& env);

// Steps after the rules: download, signature, digest and staging of the update's package.
std::expected<ReadyUpdateRecord, updater::UpdaterError> download_and_stage(const updater::Update& update,
                                                                           const common::Path& app_data,
                                                                           const CheckEnvironment& env);

// "Download request failed with status: 404 Not Found" (kind 12).
updater::UpdaterError download_status_error(long status);

}  // namespace vostrel::update
