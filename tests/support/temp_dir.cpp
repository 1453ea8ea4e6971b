/*
 * Makes and removes temporary folders, locates the source and build folders, with the environment
 * going before the compiled-in paths, and runs shell commands for the tests.
 */
#include "support/temp_dir.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vostrel::test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in place, so the pattern itself
  // becomes the path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { (void)common::remove_tree_nofollow(path_); }

static common::Path env_path(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty value counts as not set.
  return common::Path(value && *value ? value : fallback);
}

common::Path source_dir() { return env_path("VOSTREL_SOURCE_DIR", VOSTREL_TEST_SOURCE_DIR); }
common::Path binary_dir() { return env_path("VOSTREL_BINARY_DIR", VOSTREL_TEST_BINARY_DIR); }
std::string built_file(std::string_view under_build) { return (binary_dir() / common::Path(under_build)).string(); }

int run_shell(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  // The output is read to its end first, so a command that prints a lot never blocks on a full
  // pipe. A command ended by a signal gives -1, one that exits with 3 gives 3.
  int status = ::pclose(pipe);
  if (output) *output = std::move(text);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vostrel::test
