/*
 * Walks a folder tree depth first with an explicit stack, without following links in the tree and
 * with a bounded number of folder descriptors held by the stack. Each folder is listed completely
 * when it is entered; its entries go to the visitor, which decides whether to descend. Descriptors
 * of shallow folders are closed when too many are open and reopened on the way back, with device
 * and inode compared so that a replaced folder stops the walk. The first error from the system or
 * the visitor ends it.
 */
#include "common/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/folder_listing.hpp"

namespace vostrel::common {
namespace {

// O_NOFOLLOW and O_DIRECTORY make the open fail if the last component has become a link or a file
// since it was listed.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kMsgFolderChanged = "folder changed while it was walked";

struct Level {
  std::string name;  // in the parent folder; empty for the root
  dev_t dev = 0;
  ino_t ino = 0;
  UniqueFd fd;  // closed for folders far above the deepest one
  std::vector<FolderEntry> entries;
  // Index of the next entry to visit. Progress lives here and not in the descriptor, so closing
  // and reopening the folder loses nothing.
  std::size_t next = 0;
  std::size_t prefix_len = 0;  // the walk's prefix while this folder's entries are visited
};

IoResult<TreeEntryType> type_of(int dir_fd, const FolderEntry& entry) {
  switch (entry.type) {
    case DT_DIR: return TreeEntryType::Directory;
    case DT_REG: return TreeEntryType::Regular;
    case DT_LNK: return TreeEntryType::Link;
    // Some file systems give no type in the listing; only then is the entry examined with a system
    // call.
    case DT_UNKNOWN: break;
    default: return TreeEntryType::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
  if (S_ISDIR(st.st_mode)) return TreeEntryType::Directory;
  if (S_ISREG(st.st_mode)) return TreeEntryType::Regular;
  if (S_ISLNK(st.st_mode)) return TreeEntryType::Link;
  return TreeEntryType::Other;
}

// Opens a folder below parent_fd (AT_FDCWD: by its path) and proves it is the expected one
// when one is given.
IoResult<UniqueFd> open_folder(int parent_fd, const char* name, const Level* expected, struct stat* out = nullptr) {
  UniqueFd fd(::openat(parent_fd, name, kOpenFolderFlags));
  if (!fd) return sys_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  // Device and inode together identify a folder, so another one moved to the same name is
  // detected.
  if (expected && (st.st_dev != expected->dev || st.st_ino != expected->ino)) {
    return io_fail(IoErrorKind::Other, kMsgFolderChanged);
  }
  if (out) *out = st;
  return fd;
}

class Walk {
 public:
  // At least two descriptors are needed, because reopening a level requires its parent and itself
  // open together. The root and visitor are held by reference and must outlive the walk.
  Walk(int root_parent, const Path& root, const TreeVisitor& visitor, std::size_t max_open)
      : root_parent_(root_parent), root_(root), visitor_(visitor), max_open_(std::max<std::size_t>(max_open, 2)) {}

  IoResult<void> run() {
    struct stat st {};
    auto fd = open_folder(root_parent_, root_.c_str(), nullptr, &st);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = push("", st, std::move(*fd)); !r) return r;

    while (!stack_.empty()) {
      // Checked before reopen, so a closed folder with nothing left to visit is popped without
      // being opened again.
      if (stack_.back().next == stack_.back().entries.size()) {
        if (auto r = pop(); !r) return r;
        continue;
      }
      if (auto r = reopen(stack_.size() - 1); !r) return r;
      // This reference points into stack_, which push may reallocate, so it must not be used after
      // the push below.
      Level& top = stack_.back();
      const FolderEntry& listed = top.entries[top.next++];
      auto type = type_of(top.fd.get(), listed);
      if (!type) return std::unexpected(type.error());
      const TreeEntry entry{top.fd.get(), prefix_, listed.name, *type};
      auto descend = visitor_.visit(entry);
      if (!descend) return std::unexpected(descend.error());
      // A true answer from the visitor matters only for folders; links and other entries are never
      // entered.
      if (!*descend || *type != TreeEntryType::Directory) continue;

      const std::string name = listed.name;
      struct stat child_st {};
      auto child = open_folder(top.fd.get(), name.c_str(), nullptr, &child_st);
      if (!child) return std::unexpected(child.error());
      if (auto r = push(name, child_st, std::move(*child)); !r) return r;
    }
    return {};
  }

 private:
  IoResult<void> push(const std::string& name, const struct stat& st, UniqueFd fd) {
    auto entries = list_folder_at(fd.get());
    if (!entries) return std::unexpected(entries.error());
    // The root has an empty name and adds nothing. Entering "a" and then "b" makes the prefix
    // "a/b/".
    if (!name.empty()) {
      prefix_ += name;
      prefix_ += '/';
    }
    Level level;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.fd = std::move(fd);
    level.entries = std::move(*entries);
    level.prefix_len = prefix_.size();
    stack_.push_back(std::move(level));
    ++open_;
    // The new folder is already open here, so the count can exceed the limit by one until this
    // call.
    trim();
    return {};
  }

  IoResult<void> pop() {
    const std::string name = std::move(stack_.back().name);
    // The folder may have been closed by trim and never reopened, in which case it is no longer
    // counted.
    if (stack_.back().fd) --open_;
    stack_.pop_back();
    if (stack_.empty()) return {};
    // Cuts the prefix back to the parent's: leaving "b" shortens "a/b/" to length 2, "a/".
    prefix_.resize(stack_.back().prefix_len);
    if (!visitor_.leave) return {};
    // leave gets the parent's descriptor, which may have been closed meanwhile. It runs after all
    // of the child's contents, and not for the root.
    if (auto r = reopen(stack_.size() - 1); !r) return r;
    return visitor_.leave(stack_.back().fd.get(), name);
  }

  // Closes the descriptors of the shallowest open folders until at most max_open_ are open.
  void trim() {
    // The deepest level is never closed, since it is the one in use. With a limit of 2, entering
    // root, a and b closes the root.
    for (std::size_t i = 0; open_ > max_open_ && i + 1 < stack_.size(); ++i) {
      if (!stack_[i].fd) continue;
      stack_[i].fd = UniqueFd();
      --open_;
    }
  }

  // Makes stack_[index] open again: from the nearest open folder above it (or the root's path)
  // down, each level proven to be the folder the walk left there.
  IoResult<void> reopen(std::size_t index) {
    if (stack_[index].fd) return {};
    std::size_t from = index;
    while (from > 0 && !stack_[from].fd) --from;
    // No level up to this one is open, so the descent restarts from the root's path, and the root
    // must still be the same folder.
    if (!stack_[from].fd) {
      auto fd = open_folder(root_parent_, root_.c_str(), &stack_[0]);
      if (!fd) return std::unexpected(fd.error());
      stack_[0].fd = std::move(*fd);
      ++open_;
      trim();
    }
    // Each level is opened by name from its open parent. Trim closes from the top, so with a limit
    // of at least 2 both this level and its parent stay open.
    for (std::size_t i = from + 1; i <= index; ++i) {
      auto fd = open_folder(stack_[i - 1].fd.get(), stack_[i].name.c_str(), &stack_[i]);
      if (!fd) return std::unexpected(fd.error());
      stack_[i].fd = std::move(*fd);
      ++open_;
      trim();  // the way down holds no more than the walk itself
    }
    return {};
  }

  const int root_parent_;
  const Path& root_;
  const TreeVisitor& visitor_;
  const std::size_t max_open_;
  std::vector<Level> stack_;
  std::string prefix_;
  std::size_t open_ = 0;
};

}  // namespace

IoResult<void> walk_tree_nofollow(const Path& root, const TreeVisitor& visitor, std::size_t max_open_folders) {
  // AT_FDCWD makes a relative root start from the current directory; an absolute path ignores it.
  return Walk(AT_FDCWD, root, visitor, max_open_folders).run();
}

// Resolves the name against parent_fd, which is used again whenever the root is reopened, so it
// must stay open for the whole walk.
IoResult<void> walk_tree_nofollow_at(int parent_fd, const Path& name, const TreeVisitor& visitor,
                                     std::size_t max_open_folders) {
  return Walk(parent_fd, name, visitor, max_open_folders).run();
}

}  // namespace vostrel::common
