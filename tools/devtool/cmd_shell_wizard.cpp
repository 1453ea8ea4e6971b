// wizard-init-script: the initialization script the shell gives its own windows, for a given
// wizard secret, so that browser tests load the wizard page with the very script the shell uses.
#include <cstdio>

#include "devtool.hpp"
#include "shell/shell_setup.hpp"
#include "sidecar/ui_secret.hpp"

namespace vostrel::devtool {
namespace {

int wizard_init_script(const Args& args) {
  const std::string secret = option_value(args, "--secret");
  if (!sidecar::is_lower_hex_secret(secret)) return usage_error("wizard-init-script");
  const std::string script = shell::wizard_init_script(secret);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}

const Registration r1({"wizard-init-script", "--secret HEX  (prints the shell's wizard init script)",
                       wizard_init_script});

}  // namespace
}  // namespace vostrel::devtool
