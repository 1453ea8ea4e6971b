// What the entry asks of the start decision and the shell application (the bootstrap application
// starts through bootstrap/bootstrap_app.hpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "common/io.hpp"
#include "shell/state/runtime_checks.hpp"

namespace vostrel::entry {

using shell::MarkRuntimeCheckFailed;
using shell::RecheckRuntime;

std::optional<common::Path> choose_start_runtime();
bool recheck_active_runtime(const common::Path& product_root);
common::IoResult<void> mark_runtime_check_failed();
// `sidecar_spawned` is the entry's flag, set once a sidecar child exists.
[[noreturn]] void run_shell_app(common::Path product_root, RecheckRuntime recheck, MarkRuntimeCheckFailed mark,
                                std::shared_ptr<std::atomic<bool>> sidecar_spawned);

}  // namespace vostrel::entry
