// Our installer's folder swap, stopped dead (SIGKILL) at a chosen stage, as a power cut or a kill
// would stop the real installer: stop_probe NEW_FOLDER INSTALL_FOLDER LOCK_PATH STAGE, where STAGE
// is "laid" (the new folder is beside the old one) or "swapped" (the new folder is in place, the
// old one not yet removed).
#include <csignal>
#include <string>

#include "installer/program_folder_swap.hpp"

int main(int argc, char** argv) {
  using namespace vostrel::installer;
  if (argc != 5) return 2;
  const std::string at = argv[4];
  const SwapStage stop = at == "laid" ? SwapStage::NewFolderLaid : SwapStage::Swapped;
  SwapEnv env;
  env.on_stage = [stop](SwapStage stage) {
    if (stage == stop) std::raise(SIGKILL);
  };
  auto replaced = replace_program_folder({argv[1], argv[2], argv[3]}, env);
  return replaced ? 0 : 1;
}
