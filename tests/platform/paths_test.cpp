// The program's own folder: only a folder holding the marker as a regular file counts.
#include <gtest/gtest.h>

#include <functional>

#include "common/io.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

// Each row starts from a new "lib" folder, lets its arrange step put something or nothing under
// the marker's name, and then asks about a path inside that folder.
TEST(ProgramFolder, OnlyAFolderWithTheMarkerFileIsTheProgramsOwn) {
  struct Case {
    const char* name;
    std::function<void(const common::Path& folder)> arrange;
    bool marked;
  };
  const Case cases[] = {
      {"marker file", [](const common::Path& f) { ASSERT_TRUE(common::write_file(f / kProgramFolderMarker, "x")); },
       true},
      {"empty marker file",
       [](const common::Path& f) { ASSERT_TRUE(common::write_file(f / kProgramFolderMarker, "")); }, true},
      {"no marker", [](const common::Path&) {}, false},
      {"marker is a folder", [](const common::Path& f) { std::filesystem::create_directory(f / kProgramFolderMarker); },
       false},
      {"marker is a link to a file",
       [](const common::Path& f) {
         // The target is a regular file beside the folder, not in it. A check that followed links
         // would take the link for a marker file and fail this row.
         ASSERT_TRUE(common::write_file(f.parent_path() / "elsewhere", "x"));
         std::filesystem::create_symlink(f.parent_path() / "elsewhere", f / kProgramFolderMarker);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const common::Path folder = dir / "lib";
    std::filesystem::create_directories(folder);
    c.arrange(folder);
    // No file named "vostrel" is ever created: the path only says which folder to look in, so the
    // answer rests on the marker alone.
    const auto found = marked_program_folder(folder / "vostrel");
    EXPECT_EQ(found, c.marked ? std::optional(folder) : std::nullopt);
  }
}

TEST(ProgramFolder, TheTestProgramsBuildFolderIsNotOne) { EXPECT_EQ(program_folder(), std::nullopt); }

}  // namespace
}  // namespace vostrel::platform
