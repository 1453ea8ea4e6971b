#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using test::TempDir;

TEST(Io, ReadFileHonoursTheCap) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "0123456789"));
  EXPECT_EQ(*read_file(dir / "f", 4), "0123");
  EXPECT_EQ(*read_file(dir / "f"), "0123456789");
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(Io, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "target", "old"));
  ASSERT_TRUE(atomic_write(dir / "target", "new content"));
  EXPECT_EQ(*read_file(dir / "target"), "new content");
  ASSERT_TRUE(write_via_pid_tmp(dir / "other", "x"));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  // A target in a missing folder fails without leaving anything behind.
  EXPECT_FALSE(atomic_write(dir / "missing" / "t", "x"));
}

TEST(Io, RemoveTreeNeverFollowsLinks) {
  TempDir dir;
  auto outside = dir / "outside";
  std::filesystem::create_directories(outside / "deep");
  ASSERT_TRUE(write_file(outside / "deep" / "keep.txt", "keep"));
  auto tree = dir / "tree";
  std::filesystem::create_directories(tree / "a" / "b");
  ASSERT_TRUE(write_file(tree / "a" / "b" / "f", "x"));
  std::filesystem::create_directory_symlink(outside, tree / "a" / "link-to-outside");
  std::filesystem::create_symlink(outside / "deep" / "keep.txt", tree / "file-link");
  ASSERT_TRUE(remove_tree_nofollow(tree));
  EXPECT_FALSE(path_exists_nofollow(tree));
  EXPECT_EQ(*read_file(outside / "deep" / "keep.txt"), "keep");

  // A link given as the root is removed as a link.
  std::filesystem::create_directory_symlink(outside, dir / "root-link");
  ASSERT_TRUE(remove_tree_nofollow(dir / "root-link"));
  EXPECT_FALSE(path_exists_nofollow(dir / "root-link"));
  EXPECT_TRUE(std::filesystem::exists(outside / "deep" / "keep.txt"));
  EXPECT_TRUE(remove_tree_nofollow(dir / "never-there"));
}

TEST(Io, LinkTestDoesNotFollow) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "x"));
  std::filesystem::create_symlink(dir / "f", dir / "l");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(is_link(dir / "f"));
  EXPECT_TRUE(is_link(dir / "l"));
  EXPECT_TRUE(is_link(dir / "dangling"));
  EXPECT_FALSE(is_link(dir / "missing"));
}

TEST(Io, OpenRegularFileRefusesLinksFifosAndFolders) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "abc"));
  std::filesystem::create_symlink(dir / "f", dir / "l");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "d");

  auto ok = open_regular_file_nofollow(dir / "f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->meta.st_size, 3);
  EXPECT_EQ(*read_all_fd(ok->fd.get()), "abc");
  for (const char* bad : {"l", "fifo", "d"}) {
    auto r = open_regular_file_nofollow(dir / bad);  // the FIFO must not block
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Io, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},           {"plain", true},        {"\xc3\xa9", true},     {"\xe2\x80\xa6", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},  {"\xc0\x80", false},   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false}, {"a\x80", false},      {"\xe2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Io, DigestOfAnOpenFileCoversWhatIsLeftToRead) {
  TempDir dir;
  std::string content(100'003, 'z');
  content[77'777] = 'y';
  ASSERT_TRUE(write_file(dir / "f", content));
  auto file = open_regular_file_nofollow(dir / "f");
  ASSERT_TRUE(file);
  char buffer[4096];  // pieces smaller than the file, with a short last piece
  EXPECT_EQ(*sha256_hex_of_fd(file->fd.get(), buffer), sha256_hex(content));
  ASSERT_EQ(::lseek(file->fd.get(), 3, SEEK_SET), 3);
  EXPECT_EQ(*sha256_hex_of_fd(file->fd.get(), buffer), sha256_hex(content.substr(3)));
  EXPECT_FALSE(sha256_hex_of_fd(-1, buffer));
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Range", "content-range"));
  EXPECT_FALSE(equals_ignore_ascii_case("content-range", "content-rang"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));                  // neighbours of the letter ranges
  EXPECT_TRUE(starts_with_ignore_ascii_case("PLUGIN:updater|check", "plugin:"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("plug", "plugin:"));
  EXPECT_EQ(ascii_lower("SvG.Html[Z]"), "svg.html[z]");
}

TEST(Io, ErrnoKinds) {
  EXPECT_EQ(io_error_from_errno(ENOSPC).kind, IoErrorKind::StorageFull);
  EXPECT_EQ(io_error_from_errno(ECONNRESET).kind, IoErrorKind::ConnectionReset);
  EXPECT_EQ(io_error_from_errno(EAGAIN).kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(io_error_from_errno(ENOENT).kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace vostrel::common
