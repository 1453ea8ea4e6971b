// A depth-first walk of a folder tree through folder descriptors that never follows a link and
// keeps only a few descriptors open however deep the tree goes: folders above the deepest few are
// closed, and opened again from the nearest open one (and proven to be the same folder) when the
// walk climbs back to them. The tree check and the tree removal both walk with it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::common {

enum class TreeEntryType { Directory, Regular, Link, Other };

struct TreeEntry {
  int dir_fd = -1;          // the folder holding the entry; open while the visit runs
  std::string_view prefix;  // that folder's path below the root: "" or "a/b/"
  std::string_view name;
  TreeEntryType type = TreeEntryType::Other;  // from the listing, else read without following links
};

struct TreeVisitor {
  // Every entry of a folder, in listing order, before anything below it. Answer true to walk into
  // a folder entry (false, or any other type, goes on with the next entry); an error ends the walk.
  std::function<IoResult<bool>(const TreeEntry&)> visit;
  // Optional: a folder walked into is done; parent_fd holds it under name.
  std::function<IoResult<void>(int parent_fd, std::string_view name)> leave;
};

inline constexpr std::size_t kTreeWalkOpenFolders = 16;

// Walks the folder at root (never a link). A folder that is not the one the walk left when it
// climbs back fails with kind Other.
IoResult<void> walk_tree_nofollow(const Path& root, const TreeVisitor& visitor,
                                  std::size_t max_open_folders = kTreeWalkOpenFolders);
// The same for the folder `name` below the open folder parent_fd (which stays open meanwhile).
IoResult<void> walk_tree_nofollow_at(int parent_fd, const Path& name, const TreeVisitor& visitor,
                                     std::size_t max_open_folders = kTreeWalkOpenFolders);

}  // namespace vostrel::common
