// The kept-open, watched status files against opening the path anew after every change a writer
// can make to a name: created, written in place, replaced by a rename, removed, turned into a link,
// a FIFO or a folder, grown past the cap, and the folder itself moved away and made again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/io.hpp"
#include "shell/watch/status_file_watch.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kCap = 64;

void write_in_place(const common::Path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_by_rename(const common::Path& path, const std::string& bytes) {
  const common::Path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, path);
}

// What a fresh open of the path answers: the oracle for every step.
std::optional<std::string> fresh(const common::Path& path) {
  auto text = common::read_regular_file_nofollow(path, kCap);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> watched(StatusFileWatch& files, std::size_t index) {
  files.poll();
  auto text = files.read(index);
  if (!text) return std::nullopt;
  return std::string(*text);
}

TEST(StatusFileWatch, AnswersWhatAFreshOpenWouldAfterEveryChange) {
  TempDir dir("vostrel-status-watch");
  const common::Path folder = dir / "app-data";
  fs::create_directories(folder);
  const common::Path file = folder / "voice.status.json";
  const common::Path other = folder / "voice.page-status.json";
  write_in_place(other, "other");
  StatusFileWatch files({file, other}, kCap);
  EXPECT_TRUE(files.watching());

  struct Step {
    const char* label;
    std::function<void()> change;
    std::optional<std::string> expected;
  };
  const Step steps[] = {
      {"missing", [] {}, std::nullopt},
      {"still missing", [] {}, std::nullopt},
      {"created by a rename", [&] { write_by_rename(file, "first"); }, "first"},
      {"written in place", [&] { write_in_place(file, "second, longer"); }, "second, longer"},
      {"shortened in place", [&] { write_in_place(file, "3"); }, "3"},
      {"replaced by a rename", [&] { write_by_rename(file, "fourth"); }, "fourth"},
      {"removed", [&] { fs::remove(file); }, std::nullopt},
      {"a link to a regular file", [&] { fs::create_symlink(other, file); }, std::nullopt},
      {"a FIFO",
       [&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       std::nullopt},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       std::nullopt},
      {"regular again",
       [&] {
         fs::remove(file);
         write_in_place(file, "fifth");
       },
       "fifth"},
      {"past the cap", [&] { write_by_rename(file, std::string(kCap + 10, 'x')); }, std::string(kCap, 'x')},
      {"hard link swapped in",
       [&] {
         const common::Path spare = dir / "spare";
         write_in_place(spare, "linked");
         fs::remove(file);
         fs::create_hard_link(spare, file);
       },
       "linked"},
      {"folder moved away", [&] { fs::rename(folder, dir / "moved"); }, std::nullopt},
      {"folder made again",
       [&] {
         fs::create_directories(folder);
         write_by_rename(file, "sixth");
       },
       "sixth"},
      {"then written in place", [&] { write_in_place(file, "seventh"); }, "seventh"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    EXPECT_EQ(fresh(file), step.expected);
    EXPECT_EQ(watched(files, 0), step.expected);
  }
  // The other name in the same folder was never disturbed by the events of the first.
  EXPECT_EQ(watched(files, 1), fresh(other));
  EXPECT_EQ(watched(files, 2), std::nullopt);
}

TEST(StatusFileWatch, AWriteTheWatchCannotSeeIsReadWithinTheRecheck) {
  // Written through another hard link of the file, in a folder nobody watches: no event comes,
  // and the file is read again within the recheck of twenty polls (a second at 50 ms).
  TempDir dir("vostrel-status-watch");
  fs::create_directories(dir / "watched");
  fs::create_directories(dir / "elsewhere");
  const common::Path file = dir / "watched" / "voice.status.json";
  write_in_place(dir / "elsewhere" / "same", "before");
  fs::create_hard_link(dir / "elsewhere" / "same", file);
  StatusFileWatch files({file}, kCap);
  ASSERT_EQ(watched(files, 0), "before");
  write_in_place(dir / "elsewhere" / "same", "after");
  int polls = 1;
  while (watched(files, 0) != "after" && polls < 20) ++polls;
  EXPECT_EQ(watched(files, 0), "after") << polls;
}

TEST(StatusFileWatch, AFolderThatCannotBeWatchedIsReadByPathEachTime) {
  TempDir dir("vostrel-status-watch");
  const common::Path file = dir / "no-such-folder" / "voice.status.json";
  StatusFileWatch files({file}, kCap);
  EXPECT_FALSE(files.watching());
  EXPECT_EQ(watched(files, 0), std::nullopt);
  fs::create_directories(file.parent_path());
  write_by_rename(file, "there");
  EXPECT_EQ(watched(files, 0), "there");
}

}  // namespace
}  // namespace vostrel::shell
