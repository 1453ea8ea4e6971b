// Staging of a package: the version text rule, the create-new temporary file moved over
// "update.bin", and other versions' folders removed only once the new package is in place.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_dir.hpp"
#include "update/staging.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
 protected:
  common::Path staging() const { return dir_ / "update-staging"; }
  std::string read(const common::Path& p) const {
    auto text = common::read_file(p);
    return text ? *text : "<unreadable>";
  }
  test::TempDir dir_;
};

TEST_F(StagingTest, VersionTexts) {
  struct Case {
    std::string version;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"2.0.0-beta.1", true},
      {"1.0.0+build.7", true},
      {".1.2", false},
      {"", false},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {"1.2.3_rc", false},
      {"1.2 3", false},
      {"../x", false},
      {"1/2", false},
  };
  for (const auto& c : cases) {
    auto staged = stage_update_package(dir_.path(), c.version, "bytes");
    EXPECT_EQ(staged.has_value(), c.ok) << c.version;
    if (c.ok && staged) {
      EXPECT_EQ(*staged, staging() / c.version / "update.bin");
      EXPECT_EQ(read(*staged), "bytes");
    } else if (!staged) {
      EXPECT_EQ(staged.error().kind, common::IoErrorKind::InvalidInput) << c.version;
      EXPECT_EQ(staged.error().message, "version") << c.version;
    }
  }
  // A refused version touches nothing: the last good one is all there is.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(64, '1')});
}

TEST_F(StagingTest, OtherVersionsGoOnlyAfterTheNewPackageIsInPlace) {
  fs::create_directories(staging() / "1.2.0");
  ASSERT_TRUE(common::write_file(staging() / "1.2.0" / "update.bin", "old"));
  ASSERT_TRUE(common::write_file(staging() / "pending.json", "{}"));
  ASSERT_TRUE(common::write_file(staging() / "0.9.0", "a plain file named like a version"));

  {
    auto write = StagingWrite::begin(dir_.path(), "1.3.0");
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->write("new "));
    ASSERT_TRUE(write->write("package"));
    // Not in place yet: the waiting package is untouched and no update.bin exists for 1.3.0.
    EXPECT_EQ(read(staging() / "1.2.0" / "update.bin"), "old");
    EXPECT_FALSE(fs::exists(staging() / "1.3.0" / "update.bin"));
    auto path = write->commit();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(read(*path), "new package");
  }
  EXPECT_FALSE(fs::exists(staging() / "1.2.0"));
  EXPECT_EQ(read(staging() / "pending.json"), "{}");
  EXPECT_TRUE(fs::is_regular_file(staging() / "0.9.0"));
  // Only update.bin is left in the version's folder.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(staging() / "1.3.0")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"update.bin"});
}

TEST_F(StagingTest, AnAbandonedWriteLeavesWhatWaited) {
  ASSERT_TRUE(stage_update_package(dir_.path(), "1.2.0", "old"));
  {
    auto write = StagingWrite::begin(dir_.path(), "1.3.0");
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->write("half"));
  }  // dropped without commit
  EXPECT_FALSE(fs::exists(staging() / "1.3.0"));
  EXPECT_EQ(read(staging() / "1.2.0" / "update.bin"), "old");
}

TEST_F(StagingTest, SameVersionAgainAndLeftovers) {
  ASSERT_TRUE(stage_update_package(dir_.path(), "1.3.0", "first"));
  // A temporary file this process id left from an earlier failed write.
  common::Path leftover = staging() / "1.3.0" / ("update.bin." + std::to_string(::getpid()) + ".tmp");
  ASSERT_TRUE(common::write_file(leftover, "stale"));
  // A killed download of an ended process goes too; a write of a living process, and names that
  // are not a temporary file of ours, stay.
  const common::Path killed = staging() / "1.3.0" / "update.bin.999999999.tmp";
  ASSERT_TRUE(common::write_file(killed, "part of a killed download"));
  const common::Path living = staging() / "1.3.0" / "update.bin.1.tmp";
  ASSERT_TRUE(common::write_file(living, "init is writing"));
  const common::Path other = staging() / "1.3.0" / "update.bin.x1.tmp";
  ASSERT_TRUE(common::write_file(other, "not ours"));
  auto again = stage_update_package(dir_.path(), "1.3.0", "second");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read(*again), "second");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(other));

  auto empty = stage_update_package(dir_.path(), "1.4.0", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(StagingTest, APlainFileNamedLikeTheVersionStaysAndFailsTheStaging) {
  fs::create_directories(staging());
  ASSERT_TRUE(common::write_file(staging() / "1.3.0", "not a folder"));
  auto staged = stage_update_package(dir_.path(), "1.3.0", "bytes");
  ASSERT_FALSE(staged);
  EXPECT_EQ(read(staging() / "1.3.0"), "not a folder");
}

TEST_F(StagingTest, ALinkToAFolderIsNotFollowedOrRemoved) {
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_TRUE(common::write_file(dir_ / "elsewhere" / "keep", "mine"));
  fs::create_directories(staging());
  fs::create_directory_symlink(dir_ / "elsewhere", staging() / "1.1.0");
  ASSERT_TRUE(stage_update_package(dir_.path(), "1.3.0", "bytes"));
  EXPECT_TRUE(fs::is_symlink(staging() / "1.1.0"));
  EXPECT_EQ(read(dir_ / "elsewhere" / "keep"), "mine");
  // A link in place of the version's own folder is refused, and nothing lands behind it.
  fs::create_directory_symlink(dir_ / "elsewhere", staging() / "1.4.0");
  EXPECT_FALSE(stage_update_package(dir_.path(), "1.4.0", "bytes"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "update.bin"));
}

}  // namespace
}  // namespace vostrel::update
