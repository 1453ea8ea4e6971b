// What the setup step hands on to the threads that start from it: the folders, the window plan,
// the port held at start, the product root with the runtime checks, the tray, the pending update
// record, the update road and the shell's context.
#pragma once

#include <memory>
#include <optional>

#include "common/io.hpp"
#include "shell/state/runtime_checks.hpp"
#include "shell/state/shell_state.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/windows/shell_windows.hpp"
#include "update/pending_update.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

struct ShellContext;

// What the step made; the application keeps it for the handlers that reach the context.
struct SetupOutcome {
  ShellPaths paths;
  WindowPlan plan;
  bool port_held_at_start = false;
  // The product root exactly as the entry handed it, and the two runtime-check callbacks.
  common::Path product_root;
  RecheckRuntime recheck;
  MarkRuntimeCheckFailed mark;
  std::optional<ShellTray> tray{};
  // The pending update record as this start counted it.
  std::optional<update::PendingUpdate> pending_update;
  // The update road (also in the shell state).
  std::shared_ptr<update::UpdateRoad> update_road;
  // The context every worker and handler of the shell was handed.
  std::shared_ptr<ShellContext> context;
};

}  // namespace vostrel::shell
