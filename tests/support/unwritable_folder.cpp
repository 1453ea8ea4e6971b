#include "support/unwritable_folder.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel::test {

namespace {

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UnwritableFolder::UnwritableFolder(common::Path folder) : folder_(std::move(folder)) {
  if (::geteuid() != 0) {
    // Another user: no write permission is enough.
    if (::chmod(folder_.c_str(), 0555) != 0) {
      refused_ = failed("chmod");
      return;
    }
    chmodded_ = true;
  } else {
    // Root writes whatever the permissions say: the folder is mounted read-only, in a mount
    // namespace of this process whose mounts propagate nowhere.
    if (::unshare(CLONE_NEWNS) != 0) {
      refused_ = failed("unshare");
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused_ = failed("private mounts");
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      refused_ = failed("bind mount");
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      refused_ = failed("read-only mount");
      return;
    }
  }
  // The folder really refuses a new entry, as the installer's first step would meet it.
  const common::Path probe = folder_ / ".unwritable-probe";
  if (::mkdir(probe.c_str(), 0700) == 0) {
    (void)::rmdir(probe.c_str());
    refused_ = "the folder still takes new entries";
  }
}

UnwritableFolder::~UnwritableFolder() {
  if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  if (chmodded_) (void)::chmod(folder_.c_str(), 0755);
}

}  // namespace vostrel::test
