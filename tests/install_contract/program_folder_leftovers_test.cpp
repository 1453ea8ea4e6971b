// The rule for what a stopped installer leaves beside the program folder, for every state a kill
// can leave (the kills themselves, with real processes, are in tests/installer): one complete
// folder at the program's name afterwards, nothing beside it; or, where no complete folder can be
// had, nothing touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "install_contract/program_folder.hpp"
#include "install_contract/program_folder_leftovers.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::install_contract {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void make_folder(const common::Path& folder, const std::string& version, bool complete = true) {
  fs::create_directories(folder);
  ASSERT_TRUE(common::write_file(folder / "version.txt", version));
  if (!complete) return;
  ASSERT_TRUE(common::write_file(folder / "vostrel-program-folder", ""));
  for (const auto name : kLayoutPrograms)
    ASSERT_TRUE(common::write_file(folder / std::string(name), "#!/bin/sh\n", 0755));
}

// The id of a process that has ended (forked, ended and reaped), as a stopped installer's is.
std::string ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return std::to_string(child);
}

// The names with "11" and "12" standing for the ids of two ended processes.
std::string with_ended(std::string name, const std::string& first, const std::string& second) {
  for (auto [from, to] : {std::pair<std::string, const std::string&>{"-11", first}, {"-12", second}})
    if (auto at = name.find(from); at != std::string::npos && at + 3 == name.size()) name.replace(at + 1, 2, to);
  return name;
}

Lines names_in(const common::Path& folder) {
  Lines names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProgramFolderLeftovers, NamesBesideTheFolder) {
  EXPECT_EQ(leftover_name("/p/lib/vostrel", kLeftoverNew, 42), common::Path("/p/lib/.vostrel.new-42"));
  EXPECT_EQ(leftover_name("/p/lib/vostrel", kLeftoverOld, 7), common::Path("/p/lib/.vostrel.old-7"));
}

TEST(ProgramFolderLeftovers, EveryStateAKillLeavesEndsWithOneCompleteFolder) {
  // Folders beside the program folder: name -> version ("" for none), "-" marks an incomplete one.
  struct Folder {
    std::string name;
    std::string version;
    bool complete = true;
  };
  struct Case {
    std::string what;
    std::vector<Folder> folders;
    std::string version_after;  // at "vostrel"; empty: the rule refuses
    Lines names_after;
  };
  const Case cases[] = {
      {"nothing left", {{"vostrel", "1"}}, "1", {"vostrel"}},
      {"new folder laid halfway", {{"vostrel", "1"}, {".vostrel.new-11", "2", false}}, "1", {"vostrel"}},
      {"new folder laid whole", {{"vostrel", "1"}, {".vostrel.new-11", "2"}}, "1", {"vostrel"}},
      {"exchanged, old not yet removed", {{"vostrel", "2"}, {".vostrel.new-11", "1"}}, "2", {"vostrel"}},
      {"between the two renames", {{".vostrel.old-11", "1"}, {".vostrel.new-11", "2"}}, "1", {"vostrel"}},
      {"between the renames, old one damaged",
       {{".vostrel.old-11", "1", false}, {".vostrel.new-11", "2"}},
       "2",
       {"vostrel"}},
      {"both renames done, old not removed", {{"vostrel", "2"}, {".vostrel.old-11", "1"}}, "2", {"vostrel"}},
      {"old one removed halfway", {{"vostrel", "2"}, {".vostrel.old-11", "1", false}}, "2", {"vostrel"}},
      {"two stopped installers",
       {{"vostrel", "3"}, {".vostrel.old-11", "1"}, {".vostrel.new-12", "2"}},
       "3",
       {"vostrel"}},
      {"nothing complete to put back",
       {{".vostrel.old-11", "1", false}, {".vostrel.new-11", "2", false}},
       "",
       {".vostrel.new-11", ".vostrel.old-11"}},
      {"program folder damaged: its leftovers stay",
       {{"vostrel", "2", false}, {".vostrel.old-11", "1"}},
       "",
       {".vostrel.old-11", "vostrel"}},
      {"names that are not leftovers stay",
       {{"vostrel", "1"}, {".vostrel.old-x", "0"}, {".vostrel.new-", "0"}, {"vostrel.old-3", "0"}},
       "1",
       {".vostrel.new-", ".vostrel.old-x", "vostrel", "vostrel.old-3"}},
  };
  const std::string first = ended_pid();
  const std::string second = ended_pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const common::Path parent = dir / "lib";
    fs::create_directories(parent);
    for (const auto& f : c.folders) make_folder(parent / with_ended(f.name, first, second), f.version, f.complete);
    auto settled = settle_program_folder(parent / "vostrel");
    EXPECT_EQ(settled.has_value(), !c.version_after.empty()) << (settled ? "" : settled.error());
    if (!c.version_after.empty()) {
      EXPECT_EQ(common::read_file(parent / "vostrel" / "version.txt").value_or(""), c.version_after);
      EXPECT_TRUE(check_program_folder(parent / "vostrel"));
    }
    Lines names_after;
    for (const auto& name : c.names_after) names_after.push_back(with_ended(name, first, second));
    std::sort(names_after.begin(), names_after.end());
    EXPECT_EQ(names_in(parent), names_after);
  }
}

TEST(ProgramFolderLeftovers, ARunningInstallersFoldersAreLeftAlone) {
  test::TempDir dir;
  const common::Path parent = dir / "lib";
  // This process stands for an installer at work: the program's name free between its renames.
  make_folder(leftover_name(parent / "vostrel", kLeftoverOld, ::getpid()), "1");
  make_folder(leftover_name(parent / "vostrel", kLeftoverNew, ::getpid()), "2");
  EXPECT_FALSE(settle_program_folder(parent / "vostrel"));
  const Lines working = {".vostrel.new-" + std::to_string(::getpid()), ".vostrel.old-" + std::to_string(::getpid())};
  EXPECT_EQ(names_in(parent), working);
  // With its folder in place, what it works on stays too.
  make_folder(parent / "vostrel", "1");
  EXPECT_TRUE(settle_program_folder(parent / "vostrel"));
  EXPECT_EQ(names_in(parent).size(), 3u);
}

TEST(ProgramFolderLeftovers, AFolderOfAnotherUserIsNeverPutInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  // Killed between the two renames, with a complete old folder of another account planted beside:
  // the new folder of this user takes the name; with none, nothing is touched.
  const auto give_away = [](const common::Path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::lchown(folder.c_str(), 4242, 4242), 0);
  };
  const std::string pid = ended_pid();
  for (const bool ours_beside : {true, false}) {
    SCOPED_TRACE(ours_beside ? "a folder of this user beside" : "only the other user's");
    test::TempDir dir;
    const common::Path parent = dir / "lib";
    const common::Path planted = parent / (".vostrel.old-" + pid);
    make_folder(planted, "planted");
    give_away(planted);
    if (ours_beside) make_folder(parent / (".vostrel.new-" + pid), "2");
    auto settled = settle_program_folder(parent / "vostrel");
    EXPECT_EQ(settled.has_value(), ours_beside) << (settled ? "" : settled.error());
    if (ours_beside) {
      EXPECT_EQ(common::read_file(parent / "vostrel" / "version.txt").value_or(""), "2");
    } else {
      EXPECT_EQ(names_in(parent), Lines{".vostrel.old-" + pid});
      EXPECT_EQ(common::read_file(planted / "version.txt").value_or(""), "planted");
    }
  }
}

TEST(ProgramFolderLeftovers, ALinkLeftBesideIsRemovedNotFollowed) {
  test::TempDir dir;
  const common::Path parent = dir / "lib";
  make_folder(parent / "vostrel", "1");
  make_folder(dir / "outside", "x");
  fs::create_symlink(dir / "outside", parent / (".vostrel.old-" + ended_pid()));
  ASSERT_TRUE(settle_program_folder(parent / "vostrel"));
  EXPECT_EQ(names_in(parent), Lines{"vostrel"});
  EXPECT_EQ(common::read_file(dir / "outside" / "version.txt").value_or(""), "x");
}

}  // namespace
}  // namespace vostrel::install_contract
