// Program folders for the installer and restore tests: a folder as an install lays it down (the
// program probe, our installer, the marker, a version file and a private page) and the small
// readers the checks use.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::installer::test_folders {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

inline mode_t mode_of(const common::Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline Lines names_in(const common::Path& folder) {
  Lines names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has ended (forked, ended and reaped), as a killed installer's is.
inline long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return static_cast<long>(child);
}

inline std::string read(const common::Path& p) { return common::read_file(p).value_or("<missing>"); }

// The program (the probe), our installer, the marker, "version.txt" (0640) and "data/page.txt"
// (0600).
inline void make_program_folder(const common::Path& folder, const std::string& version) {
  fs::create_directories(folder / "data");
  fs::copy_file(test::built_file(PROGRAM_PROBE), folder / "vostrel", fs::copy_options::overwrite_existing);
  fs::copy_file(test::built_file(INSTALLER_PROGRAM), folder / "vostrel-installer",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(common::write_file(folder / "vostrel-program-folder", ""));
  ASSERT_TRUE(common::write_file(folder / "version.txt", version, 0640));
  ASSERT_TRUE(common::write_file(folder / "data" / "page.txt", "page " + version, 0600));
}

}  // namespace vostrel::installer::test_folders
