#include "update/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/version_text.hpp"

namespace vostrel::update {
namespace {

using common::IoErrorKind;
using common::IoResult;
using common::Path;

IoResult<void> fsync_folder(const Path& folder) {
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(common::io_error_from_errno(errno, folder.string()));
  if (::fsync(dir.get()) != 0) return std::unexpected(common::io_error_from_errno(errno, folder.string()));
  return {};
}

}  // namespace

IoResult<StagingWrite> StagingWrite::begin(const Path& app_data, std::string_view version) {
  if (!common::is_valid_version_text(version)) return common::io_fail(IoErrorKind::InvalidInput, "version");
  StagingWrite w;
  w.version_ = std::string(version);
  w.staging_ = app_data / kStagingFolderName;
  w.folder_ = w.staging_ / w.version_;
  w.made_folder_ = !common::path_exists_nofollow(w.folder_);
  std::error_code ec;
  std::filesystem::create_directories(w.folder_, ec);
  if (ec) return common::io_fail(common::io_error_kind_from_errno(ec.value()), ec.message());
  // A link in place of the folder would carry the package elsewhere.
  if (common::is_link(w.folder_)) return common::io_fail(IoErrorKind::InvalidInput, "the staging folder is a link");
  w.temp_ = w.folder_ / (std::string(kStagedPackageName) + "." + std::to_string(::getpid()) + ".tmp");
  (void)::unlink(w.temp_.c_str());
  w.fd_ = common::UniqueFd(::open(w.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!w.fd_) {
    auto error = common::io_error_from_errno(errno, w.temp_.string());
    if (w.made_folder_) (void)::rmdir(w.folder_.c_str());
    w.done_ = true;
    return std::unexpected(error);
  }
  return w;
}

StagingWrite::StagingWrite(StagingWrite&& o) noexcept
    : staging_(std::move(o.staging_)),
      folder_(std::move(o.folder_)),
      temp_(std::move(o.temp_)),
      version_(std::move(o.version_)),
      fd_(std::move(o.fd_)),
      made_folder_(o.made_folder_),
      done_(o.done_) {
  o.done_ = true;
}

StagingWrite::~StagingWrite() {
  if (!done_) abandon();
}

IoResult<void> StagingWrite::write(std::string_view piece) { return common::write_all_fd(fd_.get(), piece); }

IoResult<Path> StagingWrite::commit() {
  if (done_) return common::io_fail(IoErrorKind::Other, "the staging write has ended");
  if (::fsync(fd_.get()) != 0) return std::unexpected(common::io_error_from_errno(errno, temp_.string()));
  Path target = folder_ / kStagedPackageName;
  if (::rename(temp_.c_str(), target.c_str()) != 0)
    return std::unexpected(common::io_error_from_errno(errno, target.string()));
  done_ = true;
  fd_ = common::UniqueFd();
  // The move is part of the package being in place; a folder that cannot be flushed is reported.
  if (auto synced = fsync_folder(folder_); !synced) return std::unexpected(synced.error());
  remove_other_staged_versions(staging_, version_);
  return target;
}

void StagingWrite::abandon() {
  if (done_) return;
  done_ = true;
  fd_ = common::UniqueFd();
  (void)::unlink(temp_.c_str());
  if (made_folder_) (void)::rmdir(folder_.c_str());  // only when empty
}

void remove_other_staged_versions(const Path& staging, std::string_view keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(staging, ec);
  if (ec) return;
  std::vector<Path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (entry.path().filename().string() == keep) continue;
    std::error_code type_ec;
    // Not followed: a link is not a folder of ours and stays.
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    doomed.push_back(entry.path());
  }
  for (const auto& folder : doomed) (void)common::remove_tree_nofollow(folder);
}

IoResult<Path> stage_update_package(const Path& app_data, std::string_view version, std::string_view bytes) {
  auto write = StagingWrite::begin(app_data, version);
  if (!write) return std::unexpected(write.error());
  if (auto written = write->write(bytes); !written) return std::unexpected(written.error());
  return write->commit();
}

}  // namespace vostrel::update
