/*
 * Looks the opener up afresh on each call, then hands it to open_url_with, which checks both the
 * address and the opener's path before spawn_process starts it. Refusals and failed starts come
 * back as error text. Success means only that the opener started, not that a page appeared.
 */
#include "platform/browser_open.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/process.hpp"

namespace vostrel::platform {

const std::vector<common::Path>& url_opener_locations() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::vector<common::Path> locations = {"/usr/bin/xdg-open", "/bin/xdg-open"};
  return locations;
}

std::optional<common::Path> find_url_opener(const std::vector<common::Path>& locations) {
  for (const auto& path : locations) {
    std::error_code ec;
    // The error_code overload answers false for a missing entry instead of throwing, so the search
    // moves on to the next path.
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) continue;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::expected<void, std::string> open_url_with(const common::Path& opener, std::string_view url) {
  if (url.empty() || url.front() == '-') return std::unexpected(std::string("not an address to open"));
  if (!opener.is_absolute()) return std::unexpected(std::string("the opener is not an absolute path"));
  ProcessCommand command;
  command.program = opener.string();
  command.args = {std::string(url)};
  command.env = inherited_environment();
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Null;
  auto child = spawn_process(command);
  if (!child) return std::unexpected(child.error().message);
  // The opener hands the address on and ends; its status means nothing to us. Let go here, it is
  // reaped by the process's reaper once it ends.
  return {};
}

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  auto opener = find_url_opener();
  if (!opener) return std::unexpected(std::string("no URL opener on this system"));
  return open_url_with(*opener, url);
}

}  // namespace vostrel::platform
