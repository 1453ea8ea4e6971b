// The descriptor-bounded tree walk: order and kinds, trees deeper than the open-file limit, and
// a folder swapped while the walk has let go of its descriptor.
#include "common/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const char* type_name(TreeEntryType t) {
  switch (t) {
    case TreeEntryType::Directory: return "dir";
    case TreeEntryType::Regular: return "file";
    case TreeEntryType::Link: return "link";
    case TreeEntryType::Other: return "other";
  }
  return "?";
}

struct Recorded {
  std::vector<std::string> visits;  // "path type", in walk order
  std::vector<std::string> left;    // folders in the order they were done
};

IoResult<Recorded> record(const Path& root, std::size_t max_open) {
  Recorded out;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> IoResult<bool> {
    out.visits.push_back(std::string(e.prefix) + std::string(e.name) + " " + type_name(e.type));
    return true;
  };
  v.leave = [&](int, std::string_view name) -> IoResult<void> {
    out.left.emplace_back(name);
    return {};
  };
  if (auto r = walk_tree_nofollow(root, v, max_open); !r) return std::unexpected(r.error());
  return out;
}

TEST(TreeWalk, EveryEntryOnceWithItsKindFoldersBeforeTheirContent) {
  TempDir dir;
  const Path root = dir / "root";
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "e");
  ASSERT_TRUE(write_file(root / "a" / "f1", "x"));
  ASSERT_TRUE(write_file(root / "a" / "b" / "c" / "f2", "x"));
  fs::create_directory_symlink(root / "a", root / "e" / "to-a");  // never walked into
  ASSERT_EQ(::mkfifo((root / "e" / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(dir / "outside", "x"));

  for (std::size_t max_open : {std::size_t{2}, kTreeWalkOpenFolders}) {
    SCOPED_TRACE(max_open);
    auto r = record(root, max_open);
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> sorted = r->visits;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a dir", "a/b dir", "a/b/c dir", "a/b/c/f2 file", "a/f1 file", "e dir",
                                                "e/pipe other", "e/to-a link"}));
    // Depth first: every entry comes after its folder, and a folder is done after its content.
    auto at = [&](const std::string& v) {
      return std::find(r->visits.begin(), r->visits.end(), v) - r->visits.begin();
    };
    EXPECT_LT(at("a dir"), at("a/b dir"));
    EXPECT_LT(at("a/b dir"), at("a/b/c dir"));
    EXPECT_LT(at("a/b/c dir"), at("a/b/c/f2 file"));
    EXPECT_LT(at("e dir"), at("e/pipe other"));
    EXPECT_EQ(r->left.size(), 4u);
    auto done = [&](const std::string& n) { return std::find(r->left.begin(), r->left.end(), n) - r->left.begin(); };
    EXPECT_LT(done("c"), done("b"));
    EXPECT_LT(done("b"), done("a"));
  }

  auto link_root = dir / "root-link";
  fs::create_directory_symlink(root, link_root);
  EXPECT_FALSE(record(link_root, 4)) << "a link as the root is not followed";
}

TEST(TreeWalk, ChainsDeeperThanTheOpenFileLimitAreWalkedWhole) {
  for (int levels : {1030, 1900}) {
    SCOPED_TRACE(levels);
    TempDir dir;
    const Path root = dir / "root";
    fs::create_directory(root);
    const std::string chain = test::make_folder_chain(root, levels);
    ASSERT_EQ(chain.size(), static_cast<std::size_t>(levels * 2 - 1));
    ASSERT_TRUE(write_file(root / chain / "bottom", "x"));
    const int rc = test::run_with_open_file_limit(1024, [&] {
      auto r = record(root, kTreeWalkOpenFolders);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      if (!r) return 1;
      if (r->visits.size() != static_cast<std::size_t>(levels) + 1) return 2;
      if (r->visits.back() != chain + "/bottom file") return 3;
      if (r->left.size() != static_cast<std::size_t>(levels)) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(TreeWalk, FolderSwappedWhileItsDescriptorWasClosedEndsTheWalk) {
  // With two descriptors at most, "a" is closed while the walk is in a/b/c. Moving "a" aside and
  // putting another folder of that name in its place must not lead the walk into the other one.
  TempDir dir;
  const Path root = dir / "root";
  fs::create_directories(root / "a" / "b" / "c");
  ASSERT_TRUE(write_file(root / "a" / "b" / "c" / "f", "x"));
  ASSERT_TRUE(write_file(root / "a" / "z-last", "x"));
  bool swapped = false;
  std::vector<std::string> removed;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> IoResult<bool> {
    if (e.type == TreeEntryType::Directory) return true;
    if (!swapped && e.name == "f") {
      fs::rename(root / "a", dir / "moved-a");
      fs::create_directories(root / "a");
      EXPECT_TRUE(write_file(root / "a" / "victim", "keep"));
      swapped = true;
    }
    removed.push_back(std::string(e.prefix) + std::string(e.name));
    return false;
  };
  auto r = walk_tree_nofollow(root, v, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "a/victim"), 0);
  EXPECT_EQ(*read_file(root / "a" / "victim"), "keep");
}

}  // namespace
}  // namespace vostrel::common
