/*
 * Makes the approved runtime of a target the active one, under one exclusive lock from the reuse
 * test to the pointer write. A folder that still matches its saved manifest is kept; otherwise it
 * is removed and extracted again from the downloaded parts. Either way the bundle metadata and the
 * health check must pass before the pointer file is replaced, so a failure before that write
 * leaves the former pointer as it was.
 */
#include "provisioning/runtime_activate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/app_data_files.hpp"
#include "common/json.hpp"
#include "provisioning/manifest.hpp"

namespace vostrel::provisioning {

using common::invalid_data;
using common::io_fail;
using common::IoErrorKind;
using common::IoResult;
using common::Path;

namespace {

using common::sys_error;

}  // namespace

std::string runtime_pointer_text(std::string_view active, const std::optional<std::string>& previous) {
  common::Json pointer = common::Json::object();
  pointer["active"] = std::string(active);
  pointer["previous"] = previous ? common::Json(*previous) : common::Json(nullptr);
  return common::write_json_compact(pointer);
}

IoResult<std::optional<RuntimePointer>> read_runtime_pointer(const Path& app_data_dir) {
  const Path path = app_data_dir / common::kRuntimePointerFile;
  // A link or FIFO planted at the pointer is refused, never followed or waited on.
  auto bytes = common::read_regular_file_nofollow(path, kRuntimePointerReadCap);
  if (!bytes) {
    // No pointer file yet is a normal state and gives an empty optional; other read failures stay
    // errors.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::optional<RuntimePointer>{};
    return std::unexpected(bytes.error());
  }
  auto json = common::read_json_strict(*bytes);
  if (!json || !json->is_object()) return invalid_data(kMsgInvalidRuntimePointer);
  auto active = json->find("active");
  if (active == json->end() || !active->is_string()) return invalid_data(kMsgInvalidRuntimePointer);
  RuntimePointer pointer{active->get<std::string>(), std::nullopt};
  // Only "active" is required: a missing, null or non-string "previous" reads as none instead of
  // making the pointer invalid.
  if (auto previous = json->find("previous"); previous != json->end() && previous->is_string()) {
    pointer.previous = previous->get<std::string>();
  }
  return std::optional<RuntimePointer>{std::move(pointer)};
}

IoResult<void> write_runtime_pointer(const Path& app_data_dir, std::string_view active,
                                     const std::optional<std::string>& previous) {
  // A link planted at the temporary name is removed, never written through.
  return common::write_via_tmp(app_data_dir / common::kRuntimePointerTmp, app_data_dir / common::kRuntimePointerFile,
                               runtime_pointer_text(active, previous), 0600);
}

IoResult<common::UniqueFd> lock_runtime_activation(const Path& app_data_dir) {
  // The returned descriptor holds the lock, so the caller must keep it alive for as long as it
  // needs exclusion. A lock already held elsewhere fails at once instead of waiting.
  return take_exclusive_file_lock(app_data_dir / common::kActivationLockFile);
}

IoResult<Path> check_runtime_dir(const Path& app_data_dir, std::string_view name, std::string_view target) {
  // Letters, digits and hyphens only, so the joined path cannot leave the app-data folder through
  // a slash or "..".
  if (!is_plain_folder_name(name)) return invalid_data(kMsgInvalidRuntimeName);
  const Path folder = app_data_dir / std::string(name);
  auto meta = common::symlink_metadata(folder);
  if (!meta) return std::unexpected(meta.error());
  if (!S_ISDIR(meta->st_mode)) return invalid_data(kMsgRuntimeNotPrivateDir);

  const Path bundle = folder / kBundleMetadataFile;
  auto bundle_meta = common::symlink_metadata(bundle);
  if (!bundle_meta) return std::unexpected(bundle_meta.error());
  if (!S_ISREG(bundle_meta->st_mode)) return invalid_data(kMsgInvalidBundleMetadata);
  // One read with a cap one byte past the limit: a file that grows between a size query and the
  // read can never slip a larger text through.
  common::UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return invalid_data(kMsgInvalidBundleMetadata);
    return sys_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_data(kMsgInvalidBundleMetadata);
  auto bytes = common::read_all_fd(fd.get(), kBundleMetadataMax + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kBundleMetadataMax) return invalid_data(kMsgInvalidBundleMetadata);
  auto json = common::read_json_strict(*bytes);
  if (!json) return invalid_data(kMsgInvalidBundleMetadata);

  // Gives false for a non-object too, so the lookups after these tests can rely on an object.
  auto string_is = [&](const char* key, std::string_view want) {
    if (!json->is_object()) return false;
    auto it = json->find(key);
    return it != json->end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!string_is("target", target) || !string_is("brain", "quorvantil") || !string_is("runtimes", "download") ||
      !string_is("ui", "build")) {
    return invalid_data(kMsgIncompleteRuntime);
  }
  // The member must be present and be an empty array; leaving it out is refused like a non-empty
  // one.
  auto standins = json->find("standins");
  if (standins == json->end() || !standins->is_array() || !standins->empty())
    return invalid_data(kMsgIncompleteRuntime);
  // Absent, null and false pass; true or a value of another type, such as 0 or "no", is refused.
  if (auto incomplete = json->find("incomplete");
      incomplete != json->end() && !incomplete->is_null() && !(incomplete->is_boolean() && !incomplete->get<bool>())) {
    return invalid_data(kMsgIncompleteRuntime);
  }
  return folder;
}

IoResult<Path> activate_runtime(const TrustedCatalog& catalog, std::string_view target, const Path& app_data_dir,
                                const Path& health_folder, const RuntimeHealthCheck& health_check,
                                common::Clock& clock) {
  const RuntimePin* pin = find_runtime_pin(catalog, target);
  if (!pin) return invalid_data(kMsgNoApprovedRuntime);
  const std::string name = runtime_folder_name(*pin);
  const Path folder = app_data_dir / name;
  const Path saved_manifest = app_data_dir / (name + ".manifest");

  // The lock covers the reuse test and the removal of a failing tree as well: otherwise a second
  // install could delete the tree the first had just moved into place.
  auto lock = lock_runtime_activation(app_data_dir);
  if (!lock) return std::unexpected(lock.error());

  auto reuse = verify_saved_manifest(folder, saved_manifest, pin->sourceManifestSha256, true, false,
                                     ManifestCheckOptions{&clock, std::nullopt});
  if (!reuse) {
    // Extraction refuses an output name that exists, so the failing tree must go first. A folder
    // that was never there counts as removed, which covers the first install.
    if (auto r = remove_stale_dir(folder); !r) return std::unexpected(r.error());
    auto parts = list_runtime_archive_parts(catalog.artifacts, target, app_data_dir / common::kDownloadsFolder);
    auto extracted = extract_runtime_archive(app_data_dir, name, parts, pin->bundleSha256, pin->sourceManifestSha256,
                                             ExtractLimits{}, clock);
    if (!extracted) return std::unexpected(extracted.error());
  }

  // Runs for a reused folder as well as a fresh one. If this or the health check fails, the folder
  // stays on disk and the next call can reuse it.
  auto checked = check_runtime_dir(app_data_dir, name, target);
  if (!checked) return std::unexpected(checked.error());
  if (auto h = health_check(*checked, health_folder); !h) return std::unexpected(h.error());

  std::optional<std::string> previous;
  // Activating the same runtime again must not make it its own predecessor: with active A and
  // previous B, activating C records C and A, while activating A keeps A and B. A pointer that
  // cannot be read does not stop activation; the new one then has no previous.
  if (auto pointer = read_runtime_pointer(app_data_dir); pointer && *pointer) {
    previous = (*pointer)->active != name ? std::optional<std::string>((*pointer)->active) : (*pointer)->previous;
  }
  if (auto w = write_runtime_pointer(app_data_dir, name, previous); !w) return std::unexpected(w.error());
  return *checked;
}

}  // namespace vostrel::provisioning
