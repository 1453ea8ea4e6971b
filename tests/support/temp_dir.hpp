// Test helpers: a temporary folder removed at the end, and the source and build folders.
#pragma once

#include <string>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vostrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const common::Path& path() const { return path_; }
  common::Path operator/(const std::string& name) const { return path_ / name; }

 private:
  common::Path path_;
};

// The project's source folder and build folder (set by CTest for every test).
common::Path source_dir();
common::Path binary_dir();
// A file the build made, from its path under the build folder (vostrel_test_built_files).
std::string built_file(std::string_view under_build);

// Runs a shell command; returns its exit status (or -1) and fills output with its standard output.
int run_shell(const std::string& command, std::string* output = nullptr);

}  // namespace vostrel::test
