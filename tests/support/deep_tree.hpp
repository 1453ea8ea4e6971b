// Deep folder chains and a child process under a lowered open-file limit: a tree deeper than the
// limit shows whether a walk or a removal holds one descriptor per level.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>

#include "common/io.hpp"

namespace vostrel::test {

// Makes `levels` nested folders named `name` below root (through descriptors, so the chain may be
// longer than a path the system accepts) and answers the chain as a relative path ("a/a/…/a").
std::string make_folder_chain(const common::Path& root, int levels, const std::string& name = "a");

// Runs body in a forked child whose soft limit of open files is `limit`; answers the child's exit
// status (body's answer), or -1 when it ended by a signal.
int run_with_open_file_limit(rlim_t limit, const std::function<int()>& body);

}  // namespace vostrel::test
