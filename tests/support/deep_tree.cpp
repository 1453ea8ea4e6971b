/*
 * Builds folder chains while holding at most two descriptors, and runs a test body in a forked
 * child, so the lowered open-file limit stays out of the test process.
 */
#include "support/deep_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vostrel::test {

std::string make_folder_chain(const common::Path& root, int levels, const std::string& name) {
  std::string rel;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    // A level that already exists is entered and counted like a new one.
    if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) break;
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = child;
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  if (fd >= 0) ::close(fd);
  return rel;
}

int run_with_open_file_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // A soft limit above the hard one would be refused, so the hard limit caps it.
    rl.rlim_cur = limit < rl.rlim_max ? limit : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vostrel::test
