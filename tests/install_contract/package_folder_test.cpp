// The unpacked package's clean-up after a killed update: a later install removes the package
// folders nobody holds, and only those.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "install_contract/package_folder.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::install_contract {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines names_in(const common::Path& folder) {
  Lines names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackageFolder, AKilledUpdatesFolderGoesAHeldOneAndOthersStay) {
  test::TempDir dir;
  const common::Path tmp = dir / "tmp";
  for (const char* name : {"vostrel-0.2.0-updater-aaaaaa", "vostrel-0.3.0-updater-bbbbbb", "other-0.2.0-updater-cccccc",
                           "vostrel-notes", "outside"}) {
    fs::create_directories(tmp / name / "program");
    ASSERT_TRUE(common::write_file(tmp / name / "program" / "vostrel", "x"));
  }
  // A link with a package folder's name is neither followed nor removed.
  fs::create_symlink(tmp / "outside", tmp / "vostrel-0.4.0-updater-dddddd");
  ASSERT_TRUE(common::write_file(tmp / "vostrel-0.5.0-updater-file", "not a folder"));
  // The running installer's folder: held.
  common::FakeClock clock;
  auto held = lock_package_folder(tmp / "vostrel-0.3.0-updater-bbbbbb", clock, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error();

  remove_stale_package_folders(tmp, "vostrel");
  EXPECT_EQ(names_in(tmp), (Lines{"other-0.2.0-updater-cccccc", "outside", "vostrel-0.3.0-updater-bbbbbb",
                                  "vostrel-0.4.0-updater-dddddd", "vostrel-0.5.0-updater-file", "vostrel-notes"}));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "program" / "vostrel"));

  // Held elsewhere, the lock is not had within the wait, measured on the clock.
  const auto started = clock.monotonic_now();
  auto second = lock_package_folder(tmp / "vostrel-0.3.0-updater-bbbbbb", clock, std::chrono::seconds(2));
  EXPECT_FALSE(second);
  EXPECT_GE(clock.monotonic_now() - started, std::chrono::seconds(2));
  // Once let go, the folder is nobody's.
  *held = common::UniqueFd();
  remove_stale_package_folders(tmp, "vostrel");
  EXPECT_FALSE(fs::exists(tmp / "vostrel-0.3.0-updater-bbbbbb"));
}

}  // namespace
}  // namespace vostrel::install_contract
