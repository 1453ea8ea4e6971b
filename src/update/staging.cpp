/*
 * Puts an update package into its version's staging folder so that the final name appears only
 * once the content is written and flushed. StagingWrite::begin opens the folders, clears abandoned
 * temporary files and creates a new one; write adds pieces, and commit moves the file into place
 * and then removes other versions. A write dropped before its commit cleans up in the destructor.
 * File operations go through the open folder descriptors, while the stored paths serve for
 * messages and the result.
 */
#include "update/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/folder_listing.hpp"
#include "common/version_text.hpp"
#include "platform/process_alive.hpp"

namespace vostrel::update {

using common::IoErrorKind;
using common::IoResult;
using common::Path;

// Takes "<package>.<pid>.tmp" apart and accepts only a plain decimal pid: "4812" is read, while
// "04812", "48x" or a number beyond 32 bits is not ours. The length check rules out an overlap of
// prefix and suffix and leaves at least one digit for front().
bool is_abandoned_package_temp(std::string_view name) {
  const std::string prefix = std::string(common::kStagedPackageName) + ".";
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint32_t pid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || digits.front() == '0') return false;
  // begin asks this before creating its own file, so one under this pid is taken as a leftover. A
  // process may therefore have only one write open per version.
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  return !platform::is_process_alive(pid);
}

IoResult<StagingWrite> StagingWrite::begin(const Path& app_data, std::string_view version) {
  // The version becomes a folder name, so it is checked before anything touches the disk.
  if (!common::is_valid_version_text(version)) return common::io_fail(IoErrorKind::InvalidInput, "version");
  StagingWrite w;
  w.version_ = std::string(version);
  // A refused shape of either folder is logged; the check itself only reports that it failed.
  auto staging = open_road_folder(app_data, common::kStagingFolderName, true);
  if (!staging) {
    if (is_refused_shape(staging.error())) common::log_event(refused_shape_line(staging.error()));
    return std::unexpected(staging.error());
  }
  w.staging_dir_ = std::move(*staging);
  struct stat existing {};
  // Has to be looked up before the next call creates the folder; it decides whether a failed write
  // may remove it again.
  w.made_folder_ = ::fstatat(w.staging_dir_.get(), w.version_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0;
  // A link in place of the version's folder would carry the package elsewhere: refused.
  auto folder = open_road_subfolder(w.staging_dir_.get(), common::kStagingFolderName, w.version_, true);
  if (!folder) {
    if (is_refused_shape(folder.error())) common::log_event(refused_shape_line(folder.error()));
    return std::unexpected(folder.error());
  }
  w.folder_dir_ = std::move(*folder);
  w.folder_ = app_data / common::kStagingFolderName / w.version_;
  // Temporary files of writes that will never finish: this process's own, and those of processes
  // that have ended (a download killed part way). A folder that cannot be listed keeps them.
  for (const auto& entry : common::list_folder_at(w.folder_dir_.get()).value_or(std::vector<common::FolderEntry>{}))
    if (is_abandoned_package_temp(entry.name)) (void)::unlinkat(w.folder_dir_.get(), entry.name.c_str(), 0);
  w.temp_name_ = std::string(common::kStagedPackageName) + "." + std::to_string(::getpid()) + ".tmp";
  w.temp_ = w.folder_ / w.temp_name_;
  // O_EXCL makes the call fail if something still has this name, so existing content is never
  // reused.
  w.fd_ = common::UniqueFd(
      ::openat(w.folder_dir_.get(), w.temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!w.fd_) {
    // errno is read before the clean-up call can change it.
    auto error = common::io_error_from_errno(errno, w.temp_.string());
    if (w.made_folder_) (void)::unlinkat(w.staging_dir_.get(), w.version_.c_str(), AT_REMOVEDIR);
    // No temporary file was created, so the destructor has nothing to remove.
    w.done_ = true;
    return std::unexpected(error);
  }
  return w;
}

StagingWrite::StagingWrite(StagingWrite&& o) noexcept
    : staging_dir_(std::move(o.staging_dir_)),
      folder_dir_(std::move(o.folder_dir_)),
      folder_(std::move(o.folder_)),
      temp_(std::move(o.temp_)),
      temp_name_(std::move(o.temp_name_)),
      version_(std::move(o.version_)),
      fd_(std::move(o.fd_)),
      made_folder_(o.made_folder_),
      done_(o.done_) {
  // The source gives up its clean-up; otherwise its destructor would delete the file the new
  // object is still writing.
  o.done_ = true;
}

StagingWrite::~StagingWrite() {
  if (!done_) abandon();
}

IoResult<void> StagingWrite::write(std::string_view piece) { return common::write_all_fd(fd_.get(), piece); }

// Until the move succeeds, a failure leaves the write unfinished, and the destructor removes the
// temporary file.
IoResult<Path> StagingWrite::commit() {
  if (done_) return common::io_fail(IoErrorKind::Other, "the staging write has ended");
  // Flushed before the move, so that after a crash the final name does not stand for content that
  // never reached the disk.
  if (::fsync(fd_.get()) != 0) return std::unexpected(common::io_error_from_errno(errno, temp_.string()));
  const Path target = folder_ / common::kStagedPackageName;
  if (::renameat(folder_dir_.get(), temp_name_.c_str(), folder_dir_.get(),
                 std::string(common::kStagedPackageName).c_str()) != 0)
    return std::unexpected(common::io_error_from_errno(errno, target.string()));
  // The temporary name is gone and the folder now holds the package, so abandon must do nothing
  // from here on.
  done_ = true;
  fd_ = common::UniqueFd();
  // The move is part of the package being in place; a folder that cannot be flushed is reported.
  if (::fsync(folder_dir_.get()) != 0) return std::unexpected(common::io_error_from_errno(errno, folder_.string()));
  // Runs last, so earlier versions stay until the new package and its name are flushed.
  remove_other_staged_versions(staging_dir_.get(), version_);
  return target;
}

// A second call does nothing. A folder that was there before this write is left alone even when
// empty.
void StagingWrite::abandon() {
  if (done_) return;
  done_ = true;
  fd_ = common::UniqueFd();
  (void)::unlinkat(folder_dir_.get(), temp_name_.c_str(), 0);
  // Only when empty.
  if (made_folder_) (void)::unlinkat(staging_dir_.get(), version_.c_str(), AT_REMOVEDIR);
}

// Only real folders are removed; plain files beside them stay, and a failed removal is ignored.
void remove_other_staged_versions(int staging_dir, std::string_view keep) {
  // A folder that cannot be listed keeps them.
  for (const auto& entry : common::list_folder_at(staging_dir).value_or(std::vector<common::FolderEntry>{})) {
    const std::string& name = entry.name;
    if (name == keep) continue;
    struct stat meta {};
    // Not followed: a link is not a folder of ours and stays.
    if (::fstatat(staging_dir, name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(meta.st_mode)) continue;
    (void)common::remove_tree_nofollow_at(staging_dir, name);
  }
}

// For a package already in memory. On an early return the local write is destroyed, which removes
// the partial file.
IoResult<Path> stage_update_package(const Path& app_data, std::string_view version, std::string_view bytes) {
  auto write = StagingWrite::begin(app_data, version);
  if (!write) return std::unexpected(write.error());
  if (auto written = write->write(bytes); !written) return std::unexpected(written.error());
  return write->commit();
}

}  // namespace vostrel::update
