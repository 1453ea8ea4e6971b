#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.hpp"

namespace vostrel::platform {

std::optional<common::Path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return common::Path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return common::Path(pw->pw_dir);
  return std::nullopt;
}

std::optional<common::Path> local_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return common::Path(xdg);
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<common::Path> app_data_dir() {
  auto base = local_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace vostrel::platform
