#include "install_contract/installer_args.hpp"

#include <cstddef>

namespace vostrel::install_contract {

InstallerArgs parse_installer_args(const std::vector<std::string>& args) {
  InstallerArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kProgramArgsArg) {
      parsed.program_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == kRestartArg) parsed.restart = true;
    if (a == kUpdateArg) parsed.update = true;
    // "/S", "/P" and anything else: this installer never shows a window.
  }
  return parsed;
}

}  // namespace vostrel::install_contract
