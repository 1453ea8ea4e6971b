// Our installer's folder swap, stopped dead (SIGKILL) at a chosen step, as a power cut or a kill
// would stop the real installer: stop_probe NEW_FOLDER INSTALL_FOLDER LOCK_PATH STEP SWAP, where
// STEP is "lock", "copy", "laid", "aside" or "swapped" (installer/program_folder_swap.hpp) and SWAP
// is "exchange" (one step) or "renames" (the two renames of a file system that refuses the
// exchange).
#include <csignal>
#include <map>
#include <string>

#include "installer/program_folder_swap.hpp"

int main(int argc, char** argv) {
  using namespace vostrel::installer;
  if (argc != 6) return 2;
  const std::map<std::string, SwapStage> steps = {{"lock", SwapStage::LockTaken},
                                                  {"copy", SwapStage::CopyBegun},
                                                  {"laid", SwapStage::NewFolderLaid},
                                                  {"aside", SwapStage::OldSetAside},
                                                  {"swapped", SwapStage::Swapped}};
  const auto step = steps.find(argv[4]);
  if (step == steps.end()) return 2;
  SwapEnv env;
  env.exchange = std::string(argv[5]) == "exchange";
  env.on_stage = [stop = step->second](SwapStage stage) {
    if (stage == stop) std::raise(SIGKILL);
  };
  auto replaced = replace_program_folder({argv[1], argv[2], argv[3]}, env);
  return replaced ? 0 : 1;
}
