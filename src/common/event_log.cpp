/*
 * Stamps messages and appends them to a log file whose path sits in one process-wide atomic
 * pointer. log_event loads that pointer and hands on the message only when it is set; the file is
 * then opened for that one line, emptied first if it is full, and closed again.
 */
#include "common/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vostrel::common {
namespace {

std::atomic<const Path*> g_event_log_path{nullptr};

}  // namespace

std::string format_event_line(WallTime now, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.3f ", unix_seconds(now));
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

void append_event_line(const Path& path, std::string_view message, const Clock& clock) {
  // Never through a link, never into a FIFO or device: the log is a regular file of its own.
  auto fd = open_regular_for_write_nofollow(path, true, 0644);
  if (!fd) return;
  struct stat st {};
  // The size is tested before the write, so a file of 65,535 bytes still takes the line and ends
  // above the limit; the next call empties it.
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kEventLogLimit)
    (void)::ftruncate(fd->get(), 0);
  (void)write_all_fd(fd->get(), format_event_line(clock.wall_now(), message));
}

void set_event_log_path(const Path& path) {
  const Path* expected = nullptr;
  auto* fresh = new Path(path);
  // The exchange succeeds only from nullptr, so a later caller deletes its own copy and the first
  // path stays.
  if (!g_event_log_path.compare_exchange_strong(expected, fresh)) delete fresh;
}

const Path* event_log_path() { return g_event_log_path.load(std::memory_order_acquire); }

void log_event(std::string_view message) {
  if (const Path* path = event_log_path()) append_event_line(*path, message);
}

}  // namespace vostrel::common
