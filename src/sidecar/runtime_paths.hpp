// The pair of folders every runtime command needs. The shell's own pair (ShellPaths) is this same
// type: the shell state begins with it and every worker thread copies it.
#pragma once

#include "common/io.hpp"

namespace vostrel::sidecar {

struct RuntimePaths {
  // The product root: the active runtime folder, or the runtime folder under test.
  common::Path root;
  // The app-data folder.
  common::Path data_dir;
};

using ShellPaths = RuntimePaths;

}  // namespace vostrel::sidecar
