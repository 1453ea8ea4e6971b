// The words this platform gives the update check: the operating-system text, the processor text,
// the package kind ("bundle type") and the installer name used in release target names. One table
// for every platform the program is packaged for; the running build picks its own row.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vostrel::platform {

struct UpdateTarget {
  std::string_view os;           // {{target}} when no target is set, and the first word of target names
  std::string_view arch;         // {{arch}}
  std::string_view bundle_type;  // {{bundle_type}}
  // The installer name in "os-arch-installer" target names; none for a build without installer.
  std::optional<std::string_view> installer;
};

// Every platform's row. Windows: the NSIS installer. Linux: a ZIP holding our ".run" installer and
// the program folder, named after that installer.
inline constexpr UpdateTarget kUpdateTargets[] = {
    {"windows", "x86_64", "nsis", "nsis"},
    {"linux", "x86_64", "run", "run"},
};

// The row of the running build.
const UpdateTarget& this_update_target();

std::span<const UpdateTarget> update_targets();

}  // namespace vostrel::platform
