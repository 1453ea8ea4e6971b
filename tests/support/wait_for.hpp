// Waiting on real processes and files without sleeping: a file that appears in a folder
// (inotify) and a process that ends (a pid descriptor, also for a process that is not our child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/io.hpp"

namespace vostrel::test {

// The file's text once it exists and is not empty (written in place or renamed there); none when
// the bound passes first.
std::optional<std::string> wait_for_file(const common::Path& path,
                                         std::chrono::milliseconds bound = std::chrono::seconds(20));
// The file's text once `done` holds for it; none when the bound passes first.
std::optional<std::string> wait_for_file_text(const common::Path& path,
                                              const std::function<bool(const std::string&)>& done,
                                              std::chrono::milliseconds bound = std::chrono::seconds(20));

// True once the process has ended (or is gone already); false when the bound passes first. Works
// for any process of ours or not; a child of ours is not reaped here.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace vostrel::test
