/*
 * Tests listing a folder through an already open descriptor, which the caller keeps and can use
 * again. Besides names and types, the tests compare the number of open descriptors before and
 * after a call, on success and on refusal, to catch one left open.
 */
#include "common/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The iterator opens a descriptor of its own to read this folder and so counts itself. Each count
// includes that extra one, so counts can be compared with each other but are not exact totals.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The system returns entries in no set order, so lists are put in name order before they are
// compared.
std::vector<FolderEntry> sorted(std::vector<FolderEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

TEST(FolderListing, ListsEveryEntryWithItsTypeAndLeavesTheFolderDescriptorAsItWas) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  fs::create_directory(dir / "folder");
  fs::create_symlink("file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = open_folder_nofollow_at(AT_FDCWD, dir.path());
  ASSERT_TRUE(folder);
  // Counted after the folder was opened, so that its descriptor is in both counts.
  const std::size_t before = open_descriptors();

  auto first = list_folder_at(folder->get());
  ASSERT_TRUE(first) << first.error().message;
  // The link is reported as a link and not as the file it points to. The size check below also
  // shows that the entries "." and ".." are left out.
  const std::vector<FolderEntry> expected = {{"fifo", DT_FIFO}, {"file", DT_REG}, {"folder", DT_DIR}, {"link", DT_LNK}};
  const auto listed = sorted(*first);
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i].name, expected[i].name);
    // A file system may leave the type to a later look.
    EXPECT_TRUE(listed[i].type == expected[i].type || listed[i].type == DT_UNKNOWN) << listed[i].name;
  }
  // The folder's own descriptor kept no listing state: a second listing sees everything again.
  auto second = list_folder_at(folder->get());
  // Duplicated descriptors share one read position, so a listing made through a plain duplicate
  // would leave this one at the end and the second listing empty.
  ASSERT_TRUE(second);
  EXPECT_EQ(sorted(*second), listed);
  EXPECT_EQ(open_descriptors(), before) << "the listing's own descriptor was closed";
}

TEST(FolderListing, AnEmptyFolderListsNothing) {
  TempDir dir;
  auto folder = open_folder_nofollow_at(AT_FDCWD, dir.path());
  ASSERT_TRUE(folder);
  auto listed = list_folder_at(folder->get());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(FolderListing, RefusalsCarryTheSystemsErrorAndLeaveNoDescriptorOpen) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  struct Case {
    const char* name;
    int fd;
    int err;
  };
  // The value -1 must be refused as a bad descriptor and not be taken for the current folder,
  // which AT_FDCWD stands for.
  const Case cases[] = {
      {"a regular file", file.get(), ENOTDIR},
      {"no descriptor", -1, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = open_descriptors();
    auto listed = list_folder_at(c.fd);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), io_error_from_errno(c.err));
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace vostrel::common
