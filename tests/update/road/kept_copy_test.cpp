// The kept copies of "update-rollback": the install keeps only its two versions and makes the copy
// anew, and neither it nor the rollback's look ever goes through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "update/kept_copy.hpp"
#include "update/update_install.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;

void put(const common::Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class KeptCopy : public ::testing::Test {
 protected:
  common::Path data() const { return dir_ / "data"; }
  common::Path rollback() const { return data() / "update-rollback"; }
  common::Path program() const { return dir_ / "program"; }
  test::TempDir dir_{"vostrel-kept"};
};

TEST_F(KeptCopy, OnlyThisInstallsTwoVersionsStayAndTheCopyIsMadeAnew) {
  put(program() / "vostrel", "new program");
  put(program() / "lib" / "part.so", "part");
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) put(rollback() / v / "app" / "vostrel", v);
  put(rollback() / "restore-failed.txt", "16");
  put(rollback() / "1.2.0" / "app" / "only-in-the-old-copy", "x");
  ASSERT_TRUE(prepare_kept_copy(data(), "1.2.0", "1.3.0", program()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rollback())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1.2.0", "1.3.0"}));
  EXPECT_EQ(common::read_file(kept_copy_path(data(), "1.2.0") / "vostrel").value_or(""), "new program");
  EXPECT_EQ(common::read_file(kept_copy_path(data(), "1.2.0") / "lib" / "part.so").value_or(""), "part");
  EXPECT_FALSE(fs::exists(kept_copy_path(data(), "1.2.0") / "only-in-the-old-copy"));
  EXPECT_EQ(kept_copy_present(data(), "1.2.0"), true);
  EXPECT_EQ(kept_copy_present(data(), "0.9.0"), false);
}

// A link anywhere on the way: the install neither copies into nor prunes behind it, and the
// rollback does not take its target for the kept copy (the restore would mirror it over the
// program). A link in place of the copy itself is removed as a link and the copy made anew.
TEST_F(KeptCopy, LinksOnTheWayAreRefusedOrRemovedAsLinks) {
  put(program() / "vostrel", "new program");
  const common::Path outside = dir_ / "outside";
  put(outside / "keep-a" / "file", "a");
  put(outside / "keep-b" / "file", "b");
  put(outside / "app" / "vostrel", "not ours");

  fs::create_directories(data());
  fs::create_directory_symlink(outside, rollback());
  auto made = prepare_kept_copy(data(), "1.2.0", "1.3.0", program());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "update-rollback: path is a link");
  EXPECT_FALSE(kept_copy_present(data(), "1.2.0"));
  EXPECT_TRUE(fs::exists(outside / "keep-a" / "file"));
  EXPECT_TRUE(fs::exists(outside / "keep-b" / "file"));
  EXPECT_FALSE(fs::exists(outside / "1.2.0"));

  fs::remove(rollback());
  fs::create_directories(rollback());
  fs::create_directory_symlink(outside, rollback() / "1.2.0");
  made = prepare_kept_copy(data(), "1.2.0", "1.3.0", program());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "update-rollback/1.2.0: path is a link");
  auto present = kept_copy_present(data(), "1.2.0");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, "update-rollback/1.2.0: path is a link");
  EXPECT_EQ(common::read_file(outside / "app" / "vostrel").value_or(""), "not ours");

  fs::remove(rollback() / "1.2.0");
  fs::create_directories(rollback() / "1.2.0");
  fs::create_directory_symlink(outside / "app", rollback() / "1.2.0" / "app");
  present = kept_copy_present(data(), "1.2.0");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, "update-rollback/1.2.0/app: path is a link");
  ASSERT_TRUE(prepare_kept_copy(data(), "1.2.0", "1.3.0", program()));
  EXPECT_FALSE(fs::is_symlink(rollback() / "1.2.0" / "app"));
  EXPECT_EQ(common::read_file(rollback() / "1.2.0" / "app" / "vostrel").value_or(""), "new program");
  EXPECT_EQ(common::read_file(outside / "app" / "vostrel").value_or(""), "not ours");
}

}  // namespace
}  // namespace vostrel::update
