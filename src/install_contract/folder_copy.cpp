/*
 * Copies a folder tree depth first, each subfolder by a recursive call, and passes the first error
 * straight up. What was copied before an error stays in the destination.
 */
#include "install_contract/folder_copy.hpp"

#include <filesystem>

namespace vostrel::install_contract {

namespace fs = std::filesystem;

common::IoResult<void> copy_dir_recursive(const common::Path& source, const common::Path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return common::sys_error(ec.value());
  fs::directory_iterator it(source, ec);
  if (ec) return common::sys_error(ec.value());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::sys_error(ec.value());
    const fs::path target = destination / it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) return common::sys_error(ec.value());
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
      // Set only after the subfolder is filled: a source mode such as 0555 applied earlier could
      // block creating entries in it.
      fs::permissions(target, status.permissions(), ec);
      if (ec) return common::sys_error(ec.value());
      continue;
    }
    // Contents and mode; an existing target is replaced.
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return common::sys_error(ec.value());
  }
  // A failed increment turns the iterator into the end, so the loop stops and only this check
  // reports it.
  if (ec) return common::sys_error(ec.value());
  return {};
}

}  // namespace vostrel::install_contract
