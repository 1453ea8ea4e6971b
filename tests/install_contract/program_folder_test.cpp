// A program folder is complete or it is not used: the marker as a regular file and every program of
// the installed layout as an executable regular file, in a real folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/io.hpp"
#include "install_contract/program_folder.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::install_contract {
namespace {

namespace fs = std::filesystem;

// Lays the least these tests treat as complete: an empty marker, and each name in kLayoutPrograms
// as a one-line script with mode 0755. A failed ASSERT returns from this helper only, so the
// calling test is marked failed but runs on.
void make_complete(const common::Path& folder) {
  fs::create_directories(folder);
  ASSERT_TRUE(common::write_file(folder / "vostrel-program-folder", ""));
  for (const auto name : kLayoutPrograms)
    ASSERT_TRUE(common::write_file(folder / std::string(name), "#!/bin/sh\n", 0755));
}

// The damage cases below spell these names as literals. Were a constant to change alone,
// fs::remove would find nothing to remove and report no error, so the names are pinned here.
TEST(ProgramFolder, TheLayoutIsTheInstalledOne) {
  EXPECT_EQ(kLayoutMarker, "vostrel-program-folder");
  EXPECT_EQ(kProgramName, "vostrel");
  EXPECT_NE(std::find(kLayoutPrograms.begin(), kLayoutPrograms.end(), "vostrel-installer"), kLayoutPrograms.end());
}

TEST(ProgramFolder, CompleteOnlyWithTheMarkerAndEveryProgramExecutable) {
  struct Case {
    std::string what;
    // Runs on a complete folder in a fresh temporary directory, so it may also put things beside
    // that folder.
    std::function<void(const common::Path&)> damage;
    bool complete;
  };
  const Case cases[] = {
      {"as installed", [](const common::Path&) {}, true},
      {"no program", [](const common::Path& f) { fs::remove(f / "vostrel"); }, false},
      {"program is a folder",
       [](const common::Path& f) {
         // A directory normally carries execute bits too, so looking at the mode alone would take
         // it for a program.
         fs::remove(f / "vostrel");
         fs::create_directory(f / "vostrel");
       },
       false},
      {"program not executable", [](const common::Path& f) { fs::permissions(f / "vostrel", fs::perms(0644)); }, false},
      {"program is a link to a program",
       [](const common::Path& f) {
         // The target stays an executable regular file; only the link itself is left as a reason
         // to refuse.
         fs::rename(f / "vostrel", f.parent_path() / "elsewhere");
         fs::create_symlink(f.parent_path() / "elsewhere", f / "vostrel");
       },
       false},
      {"no installer", [](const common::Path& f) { fs::remove(f / "vostrel-installer"); }, false},
      {"no marker", [](const common::Path& f) { fs::remove(f / "vostrel-program-folder"); }, false},
      {"marker is a folder",
       [](const common::Path& f) {
         fs::remove(f / "vostrel-program-folder");
         fs::create_directory(f / "vostrel-program-folder");
       },
       false},
      {"empty folder",
       [](const common::Path& f) {
         fs::remove_all(f);
         fs::create_directory(f);
       },
       false},
      {"a file, not a folder",
       [](const common::Path& f) {
         fs::remove_all(f);
         ASSERT_TRUE(common::write_file(f, ""));
       },
       false},
      {"a link to a complete folder",
       [](const common::Path& f) {
         // The name must be free before the link can take it. The folder behind it is still
         // complete, so a check that followed links would accept it.
         fs::rename(f, f.parent_path() / "real");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       false},
      {"missing", [](const common::Path& f) { fs::remove_all(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const common::Path folder = dir / "vostrel";
    make_complete(folder);
    c.damage(folder);
    auto checked = check_program_folder(folder);
    EXPECT_EQ(checked.has_value(), c.complete) << (checked ? "" : checked.error());
    if (!checked) {
      // A message naming an entry inside passes too, since that path begins with the folder's.
      EXPECT_NE(checked.error().find(folder.string()), std::string::npos) << checked.error();
    }
  }
}

TEST(ProgramFolder, AFolderOrProgramOfAnotherUserIsNotTheProgramsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  constexpr uid_t kOther = 4242;
  const std::pair<std::string, std::string> cases[] = {
      {"the folder", ""}, {"the marker", "vostrel-program-folder"}, {"a program", "vostrel-installer"}};
  for (const auto& [what, entry] : cases) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    const common::Path folder = dir / "vostrel";
    make_complete(folder);
    // Accepted before the change of owner, so the refusal below can only come from it.
    ASSERT_TRUE(check_program_folder(folder));
    // Appending an empty entry would add a trailing slash, and the exact message expected below
    // would not match.
    const common::Path given = entry.empty() ? folder : folder / entry;
    // Changes this one entry and not what a folder holds, so each case has a single foreign owner.
    ASSERT_EQ(::lchown(given.c_str(), kOther, kOther), 0);
    auto checked = check_program_folder(folder);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), given.string() + " belongs to another user (uid 4242)");
  }
}

}  // namespace
}  // namespace vostrel::install_contract
