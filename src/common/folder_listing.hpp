// The entries of an open folder, read in one go through a descriptor of their own, so the folder's
// descriptor keeps no listing state: it can be listed again, used for *at calls or closed at any
// time, and the listing's own handle is closed however the reading ends.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "common/io_error.hpp"

namespace vostrel::common {

struct FolderEntry {
  std::string name;
  // The listing's DT_* type; DT_UNKNOWN where the file system does not say.
  unsigned char type = DT_UNKNOWN;
  bool operator==(const FolderEntry&) const = default;
};

// Every entry of the folder open as dir_fd but "." and "..", in the order the system lists them.
IoResult<std::vector<FolderEntry>> list_folder_at(int dir_fd);

}  // namespace vostrel::common
