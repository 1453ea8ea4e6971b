// Whether this user can replace the program folder, asked of real folders as another user, in a
// folder of another owner, in a sticky folder, on a read-only mount and at a mount point: each
// answer is checked against what our installer's swap really does with the same folders for the
// same user (run in a child process that has dropped to that user and made its mounts privately).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/io.hpp"
#include "install_contract/program_folder.hpp"
#include "install_contract/program_folder_access.hpp"
#include "installer/program_folder_swap.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::install_contract {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody: the ordinary user the program runs as
constexpr uid_t kRoot = 0;

void make_folder(const common::Path& folder, const std::string& version) {
  fs::create_directories(folder);
  ASSERT_TRUE(common::write_file(folder / "version.txt", version, 0644));
  ASSERT_TRUE(common::write_file(folder / "vostrel-program-folder", "", 0644));
  for (const auto name : kLayoutPrograms)
    ASSERT_TRUE(common::write_file(folder / std::string(name), "#!/bin/sh\n", 0755));
}

void give(const common::Path& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), owner, owner), 0) << e.path();
  }
}

enum class Mount { none, read_only_parent, folder_is_mount_point };
enum class Needs { nothing, parent, folder };

struct Case {
  const char* name;
  uid_t parent_owner;
  mode_t parent_mode;
  uid_t folder_owner;
  Mount mount;
  uid_t runs_as;
  Needs needs;
};

// What the child saw: the check's answer and the swap's outcome.
struct Seen {
  std::string check;  // "ok", or the folder that needs write access
  std::string swap;   // "ok", or the swap's error
};

// In a child: the mounts (private to it), the user, then the check and the real swap.
Seen run_in_child(const Case& c, const common::Path& folder, const common::Path& fresh, const common::Path& lock) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto fail = [&](const char* what) {
      (void)common::write_all_fd(pipe_fds[1], std::string("setup failed: ") + what);
      ::_exit(3);
    };
    const common::Path parent = folder.parent_path();
    if (c.mount != Mount::none) {
      if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
      const common::Path& at = c.mount == Mount::read_only_parent ? parent : folder;
      if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind");
      if (c.mount == Mount::read_only_parent &&
          ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        fail("read-only");
    }
    if (c.runs_as != kRoot && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(c.runs_as, c.runs_as, c.runs_as) != 0 ||
          ::setresuid(c.runs_as, c.runs_as, c.runs_as) != 0)
        fail("user");
    }
    auto checked = check_program_folder_replaceable(folder);
    installer::SwapEnv env;
    env.lock_wait = std::chrono::seconds(5);
    auto swapped = installer::replace_program_folder({fresh, folder, lock}, env);
    const std::string out = (checked ? std::string("ok") : checked.error().folder.string()) + "\n" +
                            (swapped ? std::string("ok") : swapped.error().message);
    (void)common::write_all_fd(pipe_fds[1], out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const auto line = out.find('\n');
  if (line == std::string::npos) return {out, out};
  return {out.substr(0, line), out.substr(line + 1)};
}

TEST(ProgramFolderAccess, TheCheckAgreesWithTheInstallersSwapForEachUser) {
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  // Without root only the user's own folders can be tried: the mounts and the other owners need it.
  const uid_t user = root ? kOther : me;
  const uid_t other = root ? kRoot : me;
  const Case cases[] = {
      {"the user's own folders", user, 0755, user, Mount::none, user, Needs::nothing},
      {"a system-wide install: both folders root's", other, 0755, other, Mount::none, user, Needs::parent},
      {"the user's program folder in root's folder", other, 0755, user, Mount::none, user, Needs::parent},
      {"root's program folder in the user's folder", user, 0755, other, Mount::none, user, Needs::nothing},
      {"a sticky folder open to all, the program folder root's", other, 01777, other, Mount::none, user, Needs::folder},
      {"a sticky folder open to all, the program folder the user's", other, 01777, user, Mount::none, user,
       Needs::nothing},
      {"the user's own folder without write permission", user, 0555, user, Mount::none, user, Needs::parent},
      {"a read-only mount", user, 0755, user, Mount::read_only_parent, user, Needs::parent},
      {"a read-only mount, for root too", kRoot, 0755, kRoot, Mount::read_only_parent, kRoot, Needs::parent},
      {"the program folder is a mount point", user, 0755, user, Mount::folder_is_mount_point, user, Needs::folder},
  };
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int tried = 0;
  for (const auto& c : cases) {
    const bool needs_root = c.mount != Mount::none || c.parent_owner != me || c.folder_owner != me || c.runs_as != me;
    if (needs_root && !root) continue;
    ++tried;
    SCOPED_TRACE(c.name);
    const common::Path base = dir / ("case-" + std::to_string(tried));
    const common::Path parent = base / "lib";
    const common::Path folder = parent / "vostrel";
    const common::Path fresh = base / "package" / "program";
    const common::Path run = base / "run";
    make_folder(folder, "0.1.0");
    make_folder(fresh, "0.2.0");
    fs::create_directories(run);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((base / "package").c_str(), 0755), 0);
    if (root) {
      give(parent, c.parent_owner);
      give(folder, c.folder_owner);
    }
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);

    const Seen seen = run_in_child(c, folder, fresh, run / "com.vostrox.shell.lock");
    const std::string expected = c.needs == Needs::nothing  ? "ok"
                                 : c.needs == Needs::parent ? parent.string()
                                                            : folder.string();
    EXPECT_EQ(seen.check, expected);
    EXPECT_EQ(seen.swap == "ok", seen.check == "ok") << "the swap: " << seen.swap;
    // The program folder after the swap: the new version exactly when it was replaceable.
    EXPECT_EQ(common::read_file(folder / "version.txt").value_or(""), c.needs == Needs::nothing ? "0.2.0" : "0.1.0");
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace vostrel::install_contract
