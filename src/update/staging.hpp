// Where a verified update package waits for the install: "update-staging/<version>/update.bin" in
// the app-data folder. The package is written piece by piece to a temporary file beside that name
// ("update.bin.<pid>.tmp", made create-new), flushed to disk and moved over it; only once it is in
// place are the folders of every other version removed, so a failed download never costs the
// package that already waits. Both folders are opened without following a link and everything is
// done relative to them: a link at "update-staging" or at a version folder is refused, and the
// removal of other versions never lists or deletes anything outside "update-staging".
#pragma once

#include <string>
#include <string_view>

#include "common/io.hpp"
#include "update/road_files.hpp"

namespace vostrel::update {

class StagingWrite {
 public:
  // Checks the version text (invalid input "version", nothing touched), makes the version's folder,
  // removes the temporary files that this process or an ended one left there and creates a new one.
  static common::IoResult<StagingWrite> begin(const common::Path& app_data, std::string_view version);

  StagingWrite(StagingWrite&& other) noexcept;
  StagingWrite& operator=(StagingWrite&&) = delete;
  StagingWrite(const StagingWrite&) = delete;
  ~StagingWrite();  // abandons a write that was not committed

  common::IoResult<void> write(std::string_view piece);
  // The temporary file, open for reading and writing, for a check that needs the whole package.
  int fd() const { return fd_.get(); }
  const common::Path& temp_path() const { return temp_; }

  // Flushes the file, moves it over "update.bin", flushes the folder, then removes the folders of
  // every other version under "update-staging" (plain files stay; failures there are ignored).
  // Gives the path of "update.bin".
  common::IoResult<common::Path> commit();
  // Removes the temporary file, and the version's folder when this write made it and it is empty.
  void abandon();

 private:
  StagingWrite() = default;
  common::UniqueFd staging_dir_;
  common::UniqueFd folder_dir_;
  common::Path folder_;
  common::Path temp_;
  std::string temp_name_;
  std::string version_;
  common::UniqueFd fd_;
  bool made_folder_ = false;
  bool done_ = false;
};

// The whole write for bytes already in memory.
common::IoResult<common::Path> stage_update_package(const common::Path& app_data, std::string_view version,
                                                    std::string_view bytes);

// Removes every folder under the open "update-staging" folder but the one named `keep`; plain files
// and links stay, and nothing is followed.
void remove_other_staged_versions(int staging_dir, std::string_view keep);

// True for "update.bin.<pid>.tmp" whose process is this one or has ended: a write that will never
// finish.
bool is_abandoned_package_temp(std::string_view name);

}  // namespace vostrel::update
