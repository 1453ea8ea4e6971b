/*
 * Tests a read-only view of a file whose life is separate from the descriptor it was made from.
 * The tests map a temporary file, usually close the descriptor, and then look at the bytes or at
 * the kernel's list of mappings to see whether the view is still there.
 */
#include "common/file_mapping.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using test::TempDir;

// Whether the process has a mapping of the file (the kernel's own list of the process's mappings).
bool mapped_in_process(const Path& file) {
  // The kernel lists resolved paths, so the file's own path is resolved too; otherwise a link in
  // the temporary folder's path would hide a match. The file must still exist for that.
  auto maps = read_file("/proc/self/maps");
  EXPECT_TRUE(maps);
  return maps && maps->find(std::filesystem::canonical(file).string()) != std::string::npos;
}

TEST(FileMapping, ShowsTheWholeFileAfterItsDescriptorIsClosed) {
  TempDir dir;
  // 12305 bytes end 17 bytes into a fourth 4096-byte page, so the view must take its length from
  // the file, not from whole pages.
  std::string content(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(dir / "package", content));
  UniqueFd fd(::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto mapped = FileMapping::map_read_only(fd.get());
  ASSERT_TRUE(mapped) << mapped.error().message;
  fd.reset();
  EXPECT_EQ(mapped->bytes(), content);
}

// mmap refuses a length of zero with EINVAL, so an empty file can succeed only if it is handled
// without a mapping.
TEST(FileMapping, AnEmptyFileGivesAnEmptyViewAndNoMapping) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "empty", ""));
  UniqueFd fd(::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  auto mapped = FileMapping::map_read_only(fd.get());
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_FALSE(mapped_in_process(dir / "empty"));
}

TEST(FileMapping, RefusalsCarryTheSystemsError) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "content"));
  struct Case {
    const char* name;
    int flags;  // -1: no descriptor at all
    int err;
  };
  // mmap needs a descriptor open for reading even for a read-only view, hence EACCES for the
  // write-only one.
  const Case cases[] = {
      {"not a descriptor", -1, EBADF},
      {"opened for writing only", O_WRONLY, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(c.flags < 0 ? -1 : ::open((dir / "f").c_str(), c.flags | O_CLOEXEC));
    auto mapped = FileMapping::map_read_only(fd.get());
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), io_error_from_errno(c.err));
  }
}

TEST(FileMapping, TheLastOwnerUnmaps) {
  TempDir dir;
  const Path file = dir / "kept";
  ASSERT_TRUE(write_file(file, std::string(8192, 'k')));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto mapped = FileMapping::map_read_only(fd.get());
  ASSERT_TRUE(mapped);
  fd.reset();
  ASSERT_TRUE(mapped_in_process(file));
  {
    // The inner scope ends this owner's life, and the mapping must go with it, although the
    // moved-from object lives on.
    FileMapping moved = std::move(*mapped);
    EXPECT_TRUE(mapped->bytes().empty()) << "the moved-from owner holds nothing";
    EXPECT_EQ(moved.bytes(), std::string(8192, 'k'));
    EXPECT_TRUE(mapped_in_process(file));
  }
  EXPECT_FALSE(mapped_in_process(file));

  // An owner given another mapping lets its own go.
  UniqueFd again(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto second = FileMapping::map_read_only(again.get());
  ASSERT_TRUE(second);
  *second = FileMapping();
  // The descriptor is still open here, but only a mapping shows up in the list, so this sees the
  // assignment's effect alone.
  EXPECT_FALSE(mapped_in_process(file));
}

}  // namespace
}  // namespace vostrel::common
