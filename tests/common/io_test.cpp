/*
 * Exercises the file helpers of common/io.hpp on a real file system, plus the ASCII case helpers
 * at the end. A test that touches files builds its scene in a fresh TempDir, calls the helper,
 * then checks both the result and what is left on disk, because a refusal that still truncated or
 * created something would be wrong too. Results are tested for success before their error is read.
 * Links, FIFOs and folders recur as the hard cases: a helper must neither follow them nor block on
 * them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using test::TempDir;

TEST(Io, ReadFileHonoursTheCap) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "0123456789"));
  // The cap shortens the result and is not an error: ten bytes read with a cap of 4 give the first
  // four.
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
  // Counting the folder's entries catches a leftover under whatever temporary name was used. Two
  // files were written, target and other, so a third entry would be a stray.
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
  // One link points to a folder and sits inside the tree, the other points to a file and sits at
  // its top. Following either would delete keep.txt or its folder outside the tree.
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
  // Removing what does not exist counts as success, so a caller may repeat a removal.
  EXPECT_TRUE(remove_tree_nofollow(dir / "never-there"));
}

TEST(Io, RemoveTreeDeeperThanTheOpenFileLimit) {
  // One descriptor per level would run out at 1,024 and leave the tree half removed for good.
  for (int levels : {1030, 1900}) {
    SCOPED_TRACE(levels);
    TempDir dir;
    const Path tree = dir / "tree";
    std::filesystem::create_directory(tree);
    const std::string chain = test::make_folder_chain(tree, levels);
    // One file at the end of the chain and one near its start, so that files have to be unlinked
    // on both sides of the depth where descriptors would run out.
    ASSERT_TRUE(write_file(tree / chain / "bottom", "x"));
    ASSERT_TRUE(write_file(tree / "a" / "top", "x"));
    // The removal runs under the lowered limit and reports through an exit-style code, 0 for
    // success. The check that the tree is gone happens afterwards, outside the limit.
    const int rc = test::run_with_open_file_limit(1024, [&] { return remove_tree_nofollow(tree) ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(path_exists_nofollow(tree));
  }
}

TEST(Io, ReadRegularFileRefusesWhatIsNoPlainFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "0123456789"));
  std::filesystem::create_symlink(dir / "f", dir / "l");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "d");
  EXPECT_EQ(*read_regular_file_nofollow(dir / "f", 4), "0123");
  EXPECT_EQ(*read_regular_file_nofollow(dir / "f"), "0123456789");
  for (const char* bad : {"l", "fifo", "d"}) {
    auto r = read_regular_file_nofollow(dir / bad);  // the FIFO has no writer: a blocking open would hang
    // Stops the test when the open unexpectedly succeeds, since the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << bad;
  }
  EXPECT_EQ(read_regular_file_nofollow(dir / "missing").error().kind, IoErrorKind::NotFound);
}

TEST(Io, LinkTestDoesNotFollow) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "x"));
  std::filesystem::create_symlink(dir / "f", dir / "l");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(is_link(dir / "f"));
  EXPECT_TRUE(is_link(dir / "l"));
  // A check that followed the link would find nothing here and answer as it does for a missing
  // path, so the link itself has to be examined.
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
  // The metadata comes back together with the descriptor: three bytes for "abc". The descriptor
  // stays owned by the result, so it is only borrowed for the read below.
  EXPECT_EQ(ok->meta.st_size, 3);
  EXPECT_EQ(*read_all_fd(ok->fd.get()), "abc");
  for (const char* bad : {"l", "fifo", "d"}) {
    auto r = open_regular_file_nofollow(dir / bad);  // the FIFO must not block
    EXPECT_FALSE(r) << bad;
  }
}

// Writing never goes through a link or into a FIFO or device: the place is refused before anything
// is written or truncated, and the link's target keeps its content.
TEST(Io, WriteFileRefusesLinksFifosAndFoldersWithoutTruncating) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "target", "keep me"));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  for (const char* bad : {"link", "dangling", "fifo", "folder"}) {
    auto r = write_file(dir / bad, "x");  // the FIFO must not block
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(*read_file(dir / "target"), "keep me");
  // A creating open that followed the dangling link would make this file, even if the write then
  // reported failure.
  EXPECT_FALSE(path_exists_nofollow(dir / "nowhere")) << "a dangling link made its target";

  // A FIFO with a reader is no regular file either: nothing reaches the reader.
  UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Opening the read end with O_NONBLOCK succeeds at once although no writer exists. From here on
  // a non-blocking open for writing would succeed as well, so the refusal must come from the file
  // type.
  ASSERT_TRUE(reader);
  EXPECT_FALSE(write_file(dir / "fifo", "x"));
  char byte;
  // Zero means end of file: the pipe is empty and no writer holds it. A byte that slipped through
  // would give 1, a writer still open would give -1.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);

  // A longer file is cut to the new content.
  ASSERT_TRUE(write_file(dir / "target", "ab"));
  EXPECT_EQ(*read_file(dir / "target"), "ab");
}

TEST(Io, DigestOfAnOpenFileCoversWhatIsLeftToRead) {
  TempDir dir;
  std::string content(100'003, 'z');
  // One odd byte in the 19th piece makes the position of the pieces count. With a buffer of 4096
  // bytes, 100,003 bytes make 24 full pieces and a last one of 1,699, so hashing the stale rest of
  // the buffer would also change the digest.
  content[77'777] = 'y';
  ASSERT_TRUE(write_file(dir / "f", content));
  auto file = open_regular_file_nofollow(dir / "f");
  ASSERT_TRUE(file);
  char buffer[4096];  // pieces smaller than the file, with a short last piece
  EXPECT_EQ(*sha256_hex_of_fd(file->fd.get(), buffer), sha256_hex(content));
  // The first digest left the offset at the end of the file. Moving it to 3 shows that hashing
  // starts at the current offset and does not rewind by itself.
  ASSERT_EQ(::lseek(file->fd.get(), 3, SEEK_SET), 3);
  EXPECT_EQ(*sha256_hex_of_fd(file->fd.get(), buffer), sha256_hex(content.substr(3)));
  EXPECT_FALSE(sha256_hex_of_fd(-1, buffer));
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Range", "content-range"));
  EXPECT_FALSE(equals_ignore_ascii_case("content-range", "content-rang"));
  // 0x89 and 0xa9 differ by 0x20, just as 'A' and 'a' do. Folding by that bit without a range
  // check would match this pair, and also 0x40 with 0x60 on the next line.
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));                // neighbours of the letter ranges
  EXPECT_TRUE(starts_with_ignore_ascii_case("PLUGIN:updater|check", "plugin:"));
  // The text is shorter than the prefix, so the comparison must not run past its end.
  EXPECT_FALSE(starts_with_ignore_ascii_case("plug", "plugin:"));
  EXPECT_EQ(ascii_lower("SvG.Html[Z]"), "svg.html[z]");
}

TEST(Io, WriteViaTmpReplacesWhateverIsAtTheTemporaryName) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> arrange;
    const char* target;                  // relative to the folder
    std::optional<IoErrorKind> failure;  // none: written
  } cases[] = {
      {"nothing at the temporary name", [](const TempDir&) {}, "target", std::nullopt},
      {"a leftover file", [](const TempDir& d) { ASSERT_TRUE(write_file(d / "t.tmp", "half written")); }, "target",
       std::nullopt},
      {"a link to a file", [](const TempDir& d) { std::filesystem::create_symlink(d / "victim", d / "t.tmp"); },
       "target", std::nullopt},
      {"a link to a missing file",
       [](const TempDir& d) { std::filesystem::create_symlink(d / "created", d / "t.tmp"); }, "target", std::nullopt},
      {"an older target", [](const TempDir& d) { ASSERT_TRUE(write_file(d / "target", "old")); }, "target",
       std::nullopt},
      {"a folder at the target", [](const TempDir& d) { std::filesystem::create_directory(d / "target"); }, "target",
       IoErrorKind::IsADirectory},
      {"the target's folder is missing", [](const TempDir&) {}, "missing/target", IoErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The victim has to exist before the scene is arranged, because one case links the temporary
    // name to it. A write through that link would replace "keep".
    ASSERT_TRUE(write_file(dir / "victim", "keep"));
    c.arrange(dir);
    auto r = write_via_tmp(dir / "t.tmp", dir / c.target, "new", 0600);
    if (c.failure) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().kind, *c.failure) << c.label;
    } else {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message;
      EXPECT_EQ(read_file(dir / c.target).value_or(""), "new") << c.label;
      struct stat st {};
      ASSERT_EQ(::stat((dir / c.target).c_str(), &st), 0) << c.label;
      // The mask drops the file type bits and leaves the permissions, which must be the mode
      // passed in, also where an older target was replaced.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.label;
    }
    // Checked after success and failure alike: the temporary name is either moved to the target or
    // cleaned up.
    EXPECT_FALSE(path_exists_nofollow(dir / "t.tmp")) << c.label;
    EXPECT_FALSE(path_exists_nofollow(dir / "created")) << c.label;
    EXPECT_EQ(read_file(dir / "victim").value_or(""), "keep") << c.label;
  }
}

}  // namespace
}  // namespace vostrel::common
