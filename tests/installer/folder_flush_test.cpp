// The install's flush over a tree like a program folder, with what a folder should not hold as
// well: it flushes without opening links or FIFOs, changes nothing, and names what it could not
// flush.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/folder_flush.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::installer {
namespace {

namespace fs = std::filesystem;

std::string listing(const fs::path& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out += e.path().lexically_relative(root).string();
    out += e.is_symlink() ? " link" : e.is_regular_file() ? " " + std::to_string(e.file_size()) : " other";
    out += '\n';
  }
  return out;
}

TEST(FolderFlush, FlushesATreeWithoutOpeningLinksOrFifos) {
  test::TempDir dir("vostrel-flush");
  const fs::path root = dir / "new";
  fs::create_directories(root / "lib" / "deep" / "er");
  std::ofstream(root / "vostrel") << "program";
  std::ofstream(root / "lib" / "deep" / "er" / "data") << std::string(3 << 20, 'x');
  ASSERT_EQ(::mkfifo((dir / "outside-fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "lib" / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "outside-fifo", root / "lib" / "link-to-fifo");
  fs::create_symlink("/nonexistent", root / "dangling");
  const std::string before = listing(root);

  auto flushed = flush_folder_tree(root);
  ASSERT_TRUE(flushed.has_value()) << flushed.error();
  EXPECT_EQ(listing(root), before);
  EXPECT_TRUE(flush_folder_entries(dir.path()).has_value());
}

TEST(FolderFlush, NamesTheFolderItCouldNotFlush) {
  test::TempDir dir("vostrel-flush");
  auto tree = flush_folder_tree(dir / "missing");
  ASSERT_FALSE(tree.has_value());
  EXPECT_NE(tree.error().find((dir / "missing").string()), std::string::npos) << tree.error();
  auto entries = flush_folder_entries(dir / "missing");
  ASSERT_FALSE(entries.has_value());
  EXPECT_NE(entries.error().find((dir / "missing").string()), std::string::npos) << entries.error();
}

}  // namespace
}  // namespace vostrel::installer
