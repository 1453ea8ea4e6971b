/*
 * Settles which runtime folder a start may use, or none, in which case the start opens setup. The
 * quick route, taken at start, compares the runtime pointer with the catalog's pin and checks the
 * folder; the full route adds the check against the saved manifest and, when that succeeds, clears
 * stored archives. Between starts the state is on disk in the app data folder: a failed check
 * creates a marker there, and the next start uses it up before it looks at any runtime. The forms
 * without an environment argument pass the system's own to the others.
 */
#include "provisioning/start_decision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "platform/paths.hpp"
#include "provisioning/manifest.hpp"
#include "provisioning/runtime_activate.hpp"
#include "provisioning/runtime_extract.hpp"

namespace vostrel::provisioning {

using common::IoErrorKind;
using common::IoResult;
using common::Path;

namespace {

common::Clock& clock_of(const StartEnvironment& env) { return env.clock ? *env.clock : common::system_clock(); }

// Deletes the marker as a file. An empty folder of that name goes too: a marker that can never be
// removed would send every start to setup for good.
IoResult<void> remove_marker(const Path& marker) {
  // errno is copied before rmdir can overwrite it, so a failure reports why unlink failed. A
  // folder makes unlink fail with EISDIR or EPERM depending on the platform; rmdir refuses a
  // folder with content, so nothing inside is lost.
  if (::unlink(marker.c_str()) == 0) return {};
  const int err = errno;
  if ((err == EISDIR || err == EPERM) && ::rmdir(marker.c_str()) == 0) return {};
  return common::sys_error(err);
}

// The loop runs one step past the end so that the last piece is stored too: "a//.\b" gives "a" and
// "b". ".." is kept as a plain component. The views point into the argument's text, which must
// outlive them.
std::vector<std::string_view> folder_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      auto component = path.substr(start, i - start);
      if (!component.empty() && component != ".") out.push_back(component);
      start = i + 1;
    }
  }
  return out;
}

// Splitting drops the leading separator, so "/a" and "a" would compare equal without this test.
bool is_rooted(std::string_view path) { return !path.empty() && (path[0] == '/' || path[0] == '\\'); }

}  // namespace

StartEnvironment system_start_environment() {
  return StartEnvironment{platform::app_data_dir(), builtin_catalog_text(), nullptr};
}

// Compares text only: links are not resolved and case matters.
bool same_folder(std::string_view a, std::string_view b) {
  return is_rooted(a) == is_rooted(b) && folder_components(a) == folder_components(b);
}

// An empty optional means that no pointer is recorded; an error means that there is one, or an
// unreadable one, that cannot be used.
IoResult<std::optional<Path>> check_active_runtime(const TrustedCatalog& catalog, std::string_view target,
                                                   const Path& app_data_dir) {
  auto pointer = read_runtime_pointer(app_data_dir);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) return std::optional<Path>{};
  const RuntimePin* pin = find_runtime_pin(catalog, target);
  if (!pin) return common::io_fail(IoErrorKind::InvalidData, kMsgNoApprovedRuntime);
  const std::string name = runtime_folder_name(*pin);
  // The name must equal the one built from the current pin, so a pointer to a runtime with any
  // other folder name is refused before its folder is looked at.
  if ((*pointer)->active != name) return common::io_fail(IoErrorKind::InvalidData, kMsgActiveNotApproved);
  auto folder = check_runtime_dir(app_data_dir, name, target);
  if (!folder) return std::unexpected(folder.error());
  return std::optional<Path>{*folder};
}

IoResult<std::optional<Path>> verify_active_runtime_files(const TrustedCatalog& catalog, std::string_view target,
                                                          const Path& app_data_dir, bool background,
                                                          common::Clock& clock) {
  auto active = check_active_runtime(catalog, target, app_data_dir);
  // Passes on both an error and "no active runtime" unchanged; below this line there is a folder
  // to verify.
  if (!active || !*active) return active;
  const RuntimePin* pin = find_runtime_pin(catalog, target);
  if (!pin) return common::io_fail(IoErrorKind::InvalidData, kMsgNoApprovedRuntime);
  // The manifest lies beside the runtime folder, not in it, and is checked with the hash from the
  // pin.
  const Path saved_manifest = app_data_dir / (runtime_folder_name(*pin) + ".manifest");
  auto verified = verify_saved_manifest(**active, saved_manifest, pin->sourceManifestSha256, false, background,
                                        ManifestCheckOptions{&clock, std::nullopt});
  if (!verified) return std::unexpected(verified.error());
  return active;
}

void remove_downloads_after_setup(const TrustedCatalog& catalog, std::string_view target, const Path& app_data_dir) {
  struct stat st {};
  const Path done = app_data_dir / common::kSetupDoneFile;
  // lstat does not follow links, so only a regular file of this name counts as finished setup.
  // Failed deletions are ignored; the next successful verification tries again.
  if (::lstat(done.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (const auto& part :
       list_runtime_archive_parts(catalog.artifacts, target, app_data_dir / common::kDownloadsFolder)) {
    (void)::unlink(part.path.c_str());
  }
}

std::optional<Path> choose_start_runtime(const StartEnvironment& env) {
  if (!env.app_data_dir) return std::nullopt;
  const Path& app = *env.app_data_dir;
  const Path marker = app / common::kRuntimeCheckMarker;
  struct stat st {};
  // Tested before the catalog, so a marker wins over a runtime that would pass. lstat also finds a
  // dangling link. This start goes to setup even if the removal fails.
  if (::lstat(marker.c_str(), &st) == 0) {
    (void)remove_marker(marker);
    common::append_event_line(app / common::kRuntimeCheckLog, kMsgMarkerTaken, clock_of(env));
    return std::nullopt;
  }
  auto catalog = read_trusted_catalog(env.catalog_text);
  if (!catalog) return std::nullopt;
  auto active = check_active_runtime(*catalog, kStartTarget, app);
  if (!active) return std::nullopt;
  // May itself be empty, when no pointer is recorded.
  return *active;
}

std::optional<Path> verified_active_runtime(const StartEnvironment& env, bool background) {
  if (!env.app_data_dir) return std::nullopt;
  auto catalog = read_trusted_catalog(env.catalog_text);
  if (!catalog) return std::nullopt;
  auto verified = verify_active_runtime_files(*catalog, kStartTarget, *env.app_data_dir, background, clock_of(env));
  // A failed check and a missing runtime look the same to the caller. The archives are kept in
  // both cases.
  if (!verified || !*verified) return std::nullopt;
  remove_downloads_after_setup(*catalog, kStartTarget, *env.app_data_dir);
  return *verified;
}

bool recheck_active_runtime(const StartEnvironment& env, const Path& started_folder) {
  auto folder = verified_active_runtime(env, true);
  // The pointer may have moved since the start, so a verified runtime in another folder also
  // answers false.
  return folder && same_folder(folder->string(), started_folder.string());
}

IoResult<void> mark_runtime_check_failed(const StartEnvironment& env) {
  if (!env.app_data_dir) return common::io_fail(IoErrorKind::Other, kMsgNoAppDataDir);
  const Path marker = *env.app_data_dir / common::kRuntimeCheckMarker;
  // O_NOFOLLOW makes the open fail on a link, so the link's target is not truncated. Nothing is
  // written: the file's existence is the whole message.
  common::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(common::io_error_from_errno(errno));
  fd = common::UniqueFd();
  common::append_event_line(*env.app_data_dir / common::kRuntimeCheckLog, kMsgMarkerWritten, clock_of(env));
  return {};
}

IoResult<void> clear_runtime_check_marker(const Path& app_data_dir) {
  auto removed = remove_marker(app_data_dir / common::kRuntimeCheckMarker);
  // A marker that is already gone counts as cleared.
  if (!removed && removed.error().kind == IoErrorKind::NotFound) return {};
  return removed;
}

std::optional<Path> choose_start_runtime() { return choose_start_runtime(system_start_environment()); }
bool recheck_active_runtime(const Path& started_folder) {
  return recheck_active_runtime(system_start_environment(), started_folder);
}
IoResult<void> mark_runtime_check_failed() { return mark_runtime_check_failed(system_start_environment()); }
std::optional<Path> verified_active_runtime(bool background) {
  return verified_active_runtime(system_start_environment(), background);
}

}  // namespace vostrel::provisioning
