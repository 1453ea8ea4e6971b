/*
 * Keeps a copy of the program folder for a rollback and tells whether one is there.
 * prepare_kept_copy goes down level by level: it opens the rollback folder, prunes other versions,
 * makes the version's folder and only then copies. kept_copy_present walks the same levels without
 * creating them. The two share no memory, only the layout on disk.
 */
#include "update/kept_copy.hpp"

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/folder_listing.hpp"
#include "install_contract/folder_copy.hpp"
#include "update/road_files.hpp"
#include "update/update_install.hpp"

namespace vostrel::update {

namespace {

// Hands the error back unchanged so it can be wrapped in a return; only a refused shape is written
// to the event log.
common::IoError logged(common::IoError error) {
  if (is_refused_shape(error)) common::log_event(refused_shape_line(error));
  return error;
}

}  // namespace

common::IoResult<void> prepare_kept_copy(const common::Path& app_data, std::string_view from, std::string_view to,
                                         const common::Path& install_folder) {
  auto rollback = open_road_folder(app_data, common::kRollbackFolderName, true);
  if (!rollback) return std::unexpected(logged(rollback.error()));
  // A folder that cannot be listed keeps the other versions.
  for (const auto& entry : common::list_folder_at(rollback->get()).value_or(std::vector<common::FolderEntry>{})) {
    // With from 1.2.0 and to 1.3.0, an entry 1.1.0 is removed and these two stay.
    if (entry.name == from || entry.name == to) continue;
    (void)common::remove_tree_nofollow_at(rollback->get(), entry.name);
  }
  auto version = open_road_subfolder(rollback->get(), common::kRollbackFolderName, from, true);
  if (!version) return std::unexpected(logged(version.error()));
  (void)common::remove_tree_nofollow_at(version->get(), common::kKeptCopyFolderName);
  // The folders above the copy were just proven to be folders of their own.
  if (auto copied = install_contract::copy_dir_recursive(install_folder, kept_copy_path(app_data, from)); !copied) {
    (void)common::remove_tree_nofollow_at(version->get(), common::kKeptCopyFolderName);
    // The partial copy is removed before the error goes back because kept_copy_present looks only
    // at folders and could not tell it from a whole one.
    return copied;
  }
  return {};
}

common::IoResult<bool> kept_copy_present(const common::Path& app_data, std::string_view version) {
  // Names the parent of the third level, such as update-rollback/1.2.0.
  const std::string shown = std::string(common::kRollbackFolderName) + "/" + std::string(version);
  // Each level opened without following a link; a missing one means nothing is kept.
  const auto absent_or_refused = [](const common::IoError& error) -> common::IoResult<bool> {
    if (error.kind == common::IoErrorKind::NotFound) return false;
    return std::unexpected(logged(error));
  };
  auto rollback = open_road_folder(app_data, common::kRollbackFolderName, false);
  if (!rollback) return absent_or_refused(rollback.error());
  auto folder = open_road_subfolder(rollback->get(), common::kRollbackFolderName, version, false);
  if (!folder) return absent_or_refused(folder.error());
  auto kept = open_road_subfolder(folder->get(), shown, common::kKeptCopyFolderName, false);
  if (!kept) return absent_or_refused(kept.error());
  return true;
}

}  // namespace vostrel::update
