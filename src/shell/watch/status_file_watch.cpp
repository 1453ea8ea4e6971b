#include "shell/watch/status_file_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vostrel::shell {

namespace {

// What changes which file a name stands for, and what changes the content of the file it names.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr std::uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

StatusFileWatch::StatusFileWatch(std::vector<common::Path> files, std::uint64_t cap)
    : cap_(cap), buffer_(new char[cap > 0 ? cap : 1]) {
  inotify_ = common::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (auto& path : files) {
    File file;
    file.name = path.filename().string();
    file.path = std::move(path);
    if (inotify_) {
      const common::Path folder = file.path.has_parent_path() ? file.path.parent_path() : common::Path(".");
      file.watch =
          ::inotify_add_watch(inotify_.get(), folder.c_str(), kNameEvents | kContentEvents | kFolderGone | IN_ONLYDIR);
      // No watch for one of them: every file is read by its path again each time.
      if (file.watch < 0) inotify_ = common::UniqueFd();
    }
    files_.push_back(std::move(file));
  }
  if (!inotify_) {
    for (auto& file : files_) file.watch = -1;
  }
}

void StatusFileWatch::poll() {
  if (!inotify_) return;
  // A writer the watch does not see (through another name of the file, or a mapping) is still
  // read within kRecheckPolls polls.
  if (++polls_ % kRecheckPolls == 0) {
    for (auto& file : files_) file.stale = true;
  }
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing happened since the last poll
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        for (auto& file : files_) file.stale = true;
        continue;
      }
      if (event->mask & kFolderGone) {
        // The folder itself went away or moved: its watch is gone, so from now on every read
        // opens the path again, as without a watch.
        inotify_ = common::UniqueFd();
        for (auto& file : files_) {
          file.watch = -1;
          file.fd = common::UniqueFd();
        }
        return;
      }
      const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
      for (auto& file : files_) {
        if (file.watch != event->wd || file.name != name) continue;
        if (event->mask & kNameEvents) file.stale = true;
        if (event->mask & kContentEvents) file.changed = true;
      }
    }
    // A read that did not fill the buffer took every event there was.
    if (static_cast<std::size_t>(n) < sizeof events - sizeof(struct inotify_event) - NAME_MAX - 1) return;
  }
}

void StatusFileWatch::open_again(File& file) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  file.fd = common::UniqueFd(fd);
  if (fd < 0) {
    // A missing name or a link stays so until an event says otherwise; any other failure (out of
    // descriptors, say) is tried again at the next read.
    file.stale = err != ENOENT && err != ELOOP;
    return;
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO, folder or device is never read; it stays what it is until its name changes.
    file.fd = common::UniqueFd();
  }
  file.stale = false;
}

std::optional<std::string_view> StatusFileWatch::read(std::size_t index) {
  if (index >= files_.size()) return std::nullopt;
  File& file = files_[index];
  if (!inotify_) {
    auto text = common::read_regular_file_nofollow(file.path, cap_);
    if (!text) return std::nullopt;
    unwatched_text_ = std::move(*text);
    return std::string_view(unwatched_text_);
  }
  if (file.stale) {
    open_again(file);
    file.changed = true;
  }
  if (!file.fd) return std::nullopt;
  if (!file.changed) return std::string_view(file.text);
  // One call: a regular file answers at most what was asked, and less only at its end.
  for (;;) {
    const ssize_t n = ::pread(file.fd.get(), buffer_.get(), cap_, 0);
    if (n >= 0) {
      file.text.assign(buffer_.get(), static_cast<std::size_t>(n));
      file.changed = false;
      return std::string_view(file.text);
    }
    if (errno == EINTR) continue;
    file.stale = true;
    return std::nullopt;
  }
}

}  // namespace vostrel::shell
