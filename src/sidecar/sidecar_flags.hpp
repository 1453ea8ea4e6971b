// Process-wide values the sidecar start shares with the shell: header-only, so the shell entry
// reads them without linking the sidecar library.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel::sidecar {

// Set by the sidecar start as soon as a child process exists (before its input is written); never
// reset. After a panic the entry writes no relaunch record once it is set.
inline std::atomic<bool> sidecar_spawned{false};

namespace detail {
inline std::mutex running_version_mutex;
inline std::optional<std::string> running_version_value;
}  // namespace detail

// The program's own version text, fixed once by the shell's setup; later calls change nothing.
inline void set_running_version(const std::string& version) {
  std::lock_guard lock(detail::running_version_mutex);
  if (!detail::running_version_value) detail::running_version_value = version;
}

// The running version, or none while the setup has not fixed it.
inline std::optional<std::string> running_version() {
  std::lock_guard lock(detail::running_version_mutex);
  return detail::running_version_value;
}

}  // namespace vostrel::sidecar
