#include "installer/folder_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/thread.hpp"
#include "common/tree_walk.hpp"

namespace vostrel::installer {

namespace {

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Files and folders opened for their flush, flushed a batch at a time on a few threads at once, so
// that the file system can commit them together rather than one after another.
class FlushBatch {
 public:
  static constexpr std::size_t kBatch = 256;  // descriptors held at most
  static constexpr unsigned kThreads = 8;

  common::IoResult<void> add(common::UniqueFd fd) {
    fds_.push_back(std::move(fd));
    if (fds_.size() < kBatch) return {};
    return flush();
  }

  common::IoResult<void> flush() {
    std::atomic<std::size_t> next{0};
    std::atomic<int> error{0};
    auto work = [&] {
      for (std::size_t i = next++; i < fds_.size(); i = next++) {
        if (::fsync(fds_[i].get()) != 0) {
          int none = 0;
          error.compare_exchange_strong(none, errno);
        }
      }
    };
    std::vector<common::ThreadHandle> threads;
    const unsigned helpers =
        static_cast<unsigned>(std::min<std::size_t>(kThreads, fds_.size())) - (fds_.empty() ? 0 : 1);
    for (unsigned i = 0; i < helpers; ++i) {
      if (auto t = common::spawn_thread("install-flush", 0, work)) threads.push_back(std::move(*t));
    }
    work();  // this thread takes its share, and all of it when no helper started
    for (auto& t : threads) (void)t.join();
    fds_.clear();
    if (error.load() != 0) return common::sys_error(error.load());
    return {};
  }

 private:
  std::vector<common::UniqueFd> fds_;
};

// Opens a regular file or a folder of the tree by its folder's descriptor, never through a link.
common::IoResult<common::UniqueFd> open_at(int dir_fd, std::string_view name, int kind_flag) {
  const std::string n(name);
  common::UniqueFd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | kind_flag));
  if (!fd) return common::sys_error(errno);
  return fd;
}

}  // namespace

std::expected<void, std::string> flush_folder_tree(const common::Path& folder) {
  FlushBatch batch;
  common::TreeVisitor visitor;
  visitor.visit = [&](const common::TreeEntry& e) -> common::IoResult<bool> {
    if (e.type == common::TreeEntryType::Directory) return true;
    if (e.type != common::TreeEntryType::Regular) return false;
    auto fd = open_at(e.dir_fd, e.name, 0);
    if (!fd) return std::unexpected(fd.error());
    // Writeback starts now; the flush of the batch then mostly waits for what is under way.
    (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (auto r = batch.add(std::move(*fd)); !r) return std::unexpected(r.error());
    return false;
  };
  visitor.leave = [&](int parent_fd, std::string_view name) -> common::IoResult<void> {
    auto fd = open_at(parent_fd, name, O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    return batch.add(std::move(*fd));
  };
  auto walked = common::walk_tree_nofollow(folder, visitor);
  if (walked) walked = batch.flush();
  if (!walked) return std::unexpected("flush " + folder.string() + ": " + walked.error().message);
  // The folder itself last: its entries, once everything in it is on disk.
  return flush_folder_entries(folder);
}

std::expected<void, std::string> flush_folder_entries(const common::Path& folder) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text("open " + folder.string(), errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text("flush " + folder.string(), errno));
  return {};
}

}  // namespace vostrel::installer
