/*
 * Tests the check that a folder belongs to this user alone and the function that makes such a
 * folder. Each scene is laid out in a temporary folder, and errors are compared whole, kind and
 * message, so a change of wording breaks these tests. The last test feeds a freshly made folder
 * back into the check, which ties the two together.
 */
#include "common/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(PrivateFolder, TheCheckSaysWhyAFolderIsNotPrivate) {
  struct Case {
    const char* name;
    std::function<void(const Path&)> make;  // lays out what lies at the path
    std::optional<IoError> error;           // none: the folder passes
  };
  const Case cases[] = {
      {"private to this user",
       [](const Path& p) {
         fs::create_directory(p);
         // The mode is set in a second step because the process's umask is applied when a folder
         // is created and could hide the bits under test.
         fs::permissions(p, fs::perms::owner_all);
       },
       std::nullopt},
      {"writable by others",
       [](const Path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       },
       IoError{IoErrorKind::PermissionDenied, "is writable by other users (mode 0777)"}},
      {"writable by its group",
       [](const Path& p) {
         fs::create_directory(p);
         // 0700 for the owner plus 0020 for the group gives the 0720 in the expected message.
         // Write access for the group alone is enough to fail.
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_write);
       },
       IoError{IoErrorKind::PermissionDenied, "is writable by other users (mode 0720)"}},
      {"a link to a private folder",
       [](const Path& p) {
         // The real folder lies beside the path and would pass by itself, so the refusal can only
         // come from the link.
         fs::create_directory(p.string() + ".real");
         fs::permissions(p.string() + ".real", fs::perms::owner_all);
         fs::create_directory_symlink(p.string() + ".real", p);
       },
       IoError{IoErrorKind::InvalidInput, "is a link"}},
      {"a file", [](const Path& p) { ASSERT_TRUE(write_file(p, "x")); },
       IoError{IoErrorKind::NotADirectory, "is not a folder"}},
      {"nothing", [](const Path&) {}, IoError{IoErrorKind::NotFound, "cannot be read: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Path folder = dir / "folder";
    c.make(folder);
    const auto checked = check_private_folder(folder);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.error);
  }
}

TEST(PrivateFolder, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another user";
  TempDir dir;
  const Path folder = dir / "theirs";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  // The mode stays 0700, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const auto checked = check_private_folder(folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), (IoError{IoErrorKind::PermissionDenied, "is owned by another user (uid 65534)"}));
}

TEST(PrivateFolder, MakingGivesTheFolderItselfToThisUserAlone) {
  TempDir dir;
  const Path folder = dir / "a" / "b" / "data";
  // The umask belongs to the whole process, so the old one is kept to be put back. Fixing it at
  // 022 makes the modes below predictable.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(make_private_folder(folder));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  // The folders above get ordinary modes, 0777 without 0022, which is 0755. Only the last one is
  // narrowed to 0700.
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  EXPECT_TRUE(check_private_folder(folder));
  EXPECT_TRUE(make_private_folder(folder)) << "a folder made already is fine";

  // A file where a folder above belongs: the failing call, its folder and the system's words.
  ASSERT_TRUE(write_file(dir / "file", "x"));
  // The parent is a plain file, so looking up anything below it fails with ENOTDIR rather than
  // with "not found".
  const auto made = make_private_folder(dir / "file" / "data");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(),
            (IoError{IoErrorKind::NotADirectory, "lstat " + (dir / "file" / "data").string() + ": Not a directory"}));
}

}  // namespace
}  // namespace vostrel::common
