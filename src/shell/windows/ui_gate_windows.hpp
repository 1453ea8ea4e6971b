// The shell's side of the UI-secret worker: which windows show a loopback interface, the gate
// call posted into them and the windows' states for the UI activity check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app/app.hpp"
#include "sidecar/ui_activity.hpp"
#include "sidecar/ui_gate.hpp"

namespace vostrel::shell {

// The labels the worker looks at, in this order.
inline const std::vector<std::string> kGateLabels{"main", "wizard", "dashboard"};
inline const std::vector<std::string> kActivityLabels{"main", "dashboard", "wizard"};

struct ShellContext;

// For each label in order: a window whose recorded page is an http address on 127.0.0.1 with an
// explicit port, with that port, shown or hidden: a hidden page still runs, so its server is
// proven and its gate told like any other's (an open gate is shut when a proof fails). Any thread.
std::vector<sidecar::LoopbackUiWindow> collect_loopback_ui_windows(const platform::app::App& app,
                                                                   const std::vector<std::string>& labels);

// Posts the script to each window of the list, in order; a failed evaluation is ignored. The
// script may carry the UI secret: it is never logged.
void eval_in_windows(const platform::app::App& app, const std::vector<sidecar::LoopbackUiWindow>& windows,
                     const std::string& script);

// The worker's hooks as the shell gives them: the windows above and the UI activity decision after
// each round, on the context's open time of the interface windows (its streak and port-taken flag go
// to the worker itself). The clock times the phase's freshness and the open time of the windows.
sidecar::UiGateHooks ui_gate_hooks(const std::shared_ptr<ShellContext>& context, const platform::app::App& app,
                                   common::Clock& clock = common::system_clock());

}  // namespace vostrel::shell
