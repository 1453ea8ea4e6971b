/*
 * Reads, writes, replaces and removes files through POSIX calls and reports failures as IoResult
 * values. The nofollow openers refuse a link in the last place of a path and check the type on the
 * opened descriptor, after which the read and write loops move the bytes. Replacing writes meet in
 * write_sync_rename, which fills a temporary file, flushes it and renames it. Several path forms
 * pass AT_FDCWD to the code that also serves names below an open folder.
 */
#include "common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/crypto.hpp"
#include "common/tree_walk.hpp"

namespace vostrel::common {

IoResult<void> write_all_fd(int fd, std::string_view data) {
  // write may accept only part of the data: of 10 bytes with 4 taken, the next round offers the
  // remaining 6. Empty data succeeds without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    // A return of 0 sets no errno and makes no progress, so retrying could loop forever.
    if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The buffer must not be empty: a read of zero bytes returns 0, which the loop takes for the end
// of the file.
IoResult<std::string> sha256_hex_of_fd(int fd, std::span<char> buffer) {
  Sha256 digest;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return to_hex_lower(digest.finish());
}

IoResult<std::string> read_all_fd(int fd, std::uint64_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (cap > 0) {
      // With cap 100,000 and full reads, the first round asks for 65,536 bytes, the second for
      // 34,464, and the third stops here. A result of exactly cap bytes does not tell whether more
      // data follows.
      if (out.size() >= cap) break;
      want = std::min<uint64_t>(want, cap - out.size());
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

IoResult<std::string> read_file(const Path& path, std::uint64_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  return read_all_fd(fd.get(), cap);
}

IoResult<UniqueFd> open_regular_for_write_nofollow(const Path& path, bool append, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a reader; it fails with ENXIO
  // instead.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return io_fail(IoErrorKind::InvalidInput, "path is a link");
    // A FIFO without a reader, opened without waiting.
    if (err == ENXIO) return io_fail(IoErrorKind::InvalidInput, "not a regular file");
    return std::unexpected(io_error_from_errno(err));
  }
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return std::unexpected(io_error_from_errno(errno));
  // The test uses the descriptor, not the path, so it holds for the very file that is written even
  // if the name is replaced meanwhile.
  if (!S_ISREG(meta.st_mode)) return io_fail(IoErrorKind::InvalidInput, "not a regular file");
  // Non-blocking mode was needed only for the open; a failure to clear it is ignored.
  int current = ::fcntl(fd.get(), F_GETFL);
  if (current >= 0) ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK);
  return fd;
}

IoResult<void> write_file(const Path& path, std::string_view content, mode_t mode) {
  auto fd = open_regular_for_write_nofollow(path, false, mode);
  if (!fd) return std::unexpected(fd.error());
  // Truncated only once it is known to be a regular file of its own.
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(io_error_from_errno(errno));
  return write_all_fd(fd->get(), content);
}

// O_EXCL makes the open fail when tmp exists, so callers clear that name first or pick a fresh
// one. The flush comes before the rename, so that the target name does not pass to content that
// has not reached the disk. Both names are taken below dir_fd and must lie on one file system, or
// renameat fails.
static IoResult<void> write_sync_rename(int dir_fd, const Path& tmp, const Path& target, std::string_view content,
                                        mode_t mode) {
  {
    UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(io_error_from_errno(errno));
    auto written = write_all_fd(fd.get(), content);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(io_error_from_errno(errno));
    // close can report a delayed write error, so its result counts too. Each step runs only if the
    // one before succeeded, which keeps the first error.
    if (written) written = fd.close();
    if (!written) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return written;
    }
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) {
    // Saved first, because the unlinkat below may overwrite errno.
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(io_error_from_errno(err));
  }
  return {};
}

IoResult<void> atomic_write(const Path& path, std::string_view content, mode_t mode) {
  // Six random bytes give twelve hex digits, so writers in the same process also get different
  // names; should two names still collide, O_EXCL fails the second open.
  auto suffix = to_hex_lower(random_bytes(6));
  Path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + suffix + ".tmp";
  return write_sync_rename(AT_FDCWD, tmp, path, content, mode);
}

// The result of unlink is ignored: if something remains at tmp, the exclusive open reports it.
IoResult<void> write_via_tmp(const Path& tmp, const Path& target, std::string_view content, mode_t mode) {
  ::unlink(tmp.c_str());  // a leftover of an earlier write, or a planted link
  return write_sync_rename(AT_FDCWD, tmp, target, content, mode);
}

IoResult<void> write_via_tmp_at(int dir_fd, const Path& tmp, const Path& target, std::string_view content,
                                mode_t mode) {
  ::unlinkat(dir_fd, tmp.c_str(), 0);  // a leftover of an earlier write, or a planted link
  // dir_fd must be a real descriptor here, since fsync cannot take AT_FDCWD. If that flush fails,
  // an error is returned although the target already has the new content.
  if (auto written = write_sync_rename(dir_fd, tmp, target, content, mode); !written) return written;
  // The move is part of the write: the folder is flushed too.
  if (::fsync(dir_fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<void> write_via_pid_tmp(const Path& path, std::string_view content) {
  Path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  return write_via_tmp(tmp, path, content, 0644);
}

IoResult<struct stat> symlink_metadata(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  return st;
}

bool is_link(const Path& path) {
  auto meta = symlink_metadata(path);
  return meta && S_ISLNK(meta->st_mode);
}

// A dangling link counts as existing. Any lstat failure gives false, including a parent folder
// that may not be searched.
bool path_exists_nofollow(const Path& path) { return symlink_metadata(path).has_value(); }

IoResult<void> remove_tree_nofollow(const Path& path) { return remove_tree_nofollow_at(AT_FDCWD, path); }

// ENOENT counts as success at each removal, so entries that another process deletes meanwhile do
// no harm.
IoResult<void> remove_tree_nofollow_at(int dir_fd, const Path& name) {
  struct stat meta {};
  if (::fstatat(dir_fd, name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_from_errno(errno));
  }
  if (!S_ISDIR(meta.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
    return {};
  }
  // Everything but folders goes as it is listed (a link as a link); a folder goes once the walk
  // has emptied it. The walk holds a few descriptors at any depth.
  TreeVisitor visitor;
  // Folders are left for the leave callback, because they can be removed only when empty. The name
  // is copied into a string since a string_view need not end in a NUL byte.
  visitor.visit = [](const TreeEntry& entry) -> IoResult<bool> {
    if (entry.type == TreeEntryType::Directory) return true;
    if (::unlinkat(entry.dir_fd, std::string(entry.name).c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_error_from_errno(errno));
    }
    return false;
  };
  visitor.leave = [](int parent_fd, std::string_view child) -> IoResult<void> {
    if (::unlinkat(parent_fd, std::string(child).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(io_error_from_errno(errno));
    }
    return {};
  };
  if (auto r = walk_tree_nofollow_at(dir_fd, name, visitor); !r) return r;
  // The top folder goes last. An entry added after the walk makes this fail rather than being
  // deleted unseen.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<OpenedFile> open_regular_file_nofollow(const Path& path) {
  return open_regular_file_nofollow_at(AT_FDCWD, path);
}

IoResult<OpenedFile> open_regular_file_nofollow_at(int dir_fd, const Path& name) {
  OpenedFile file;
  // O_NONBLOCK lets a FIFO open at once, so that the type test below can refuse it.
  file.fd = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) {
    int err = errno;
    if (err == ELOOP) return io_fail(IoErrorKind::InvalidInput, "path is a link");
    return std::unexpected(io_error_from_errno(err));
  }
  if (::fstat(file.fd.get(), &file.meta) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(file.meta.st_mode)) return io_fail(IoErrorKind::InvalidInput, "not a regular file");
  // Reads from here on may block like any regular file read.
  int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

IoResult<std::string> read_regular_file_nofollow(const Path& path, std::uint64_t cap) {
  return read_regular_file_nofollow_at(AT_FDCWD, path, cap);
}

IoResult<std::string> read_regular_file_nofollow_at(int dir_fd, const Path& name, std::uint64_t cap) {
  auto file = open_regular_file_nofollow_at(dir_fd, name);
  if (!file) return std::unexpected(file.error());
  return read_all_fd(file->fd.get(), cap);
}

IoResult<UniqueFd> open_folder_nofollow_at(int dir_fd, const Path& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Kept because fstatat may change errno. The second lookup only refines the message; if it finds
  // a folder by then, the first error is returned.
  const int err = errno;
  // Linux answers ENOTDIR for a link as for a file; the entry itself tells which it is.
  struct stat meta {};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir_fd, name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(meta.st_mode)) return io_fail(IoErrorKind::InvalidInput, "path is a link");
    if (!S_ISDIR(meta.st_mode)) return io_fail(IoErrorKind::InvalidInput, "not a folder");
  }
  return std::unexpected(io_error_from_errno(err));
}

IoResult<UniqueFd> make_folder_nofollow_at(int dir_fd, const Path& name, mode_t mode) {
  // EEXIST is accepted for any kind of entry, and the open below decides whether it is a folder.
  // An existing folder keeps its mode.
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno));
  return open_folder_nofollow_at(dir_fd, name);
}

}  // namespace vostrel::common
