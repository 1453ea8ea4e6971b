/*
 * Starts, restarts and stops the one child process kept in state.sidecar. start_sidecar_first and
 * restart_sidecar_if_ended both fill the slot through start_into_slot while they hold the slot
 * mutex. stop_sidecar_for_quit sets quitting and takes the child out under the same mutex, so a
 * start has either finished before the quit looks or never begins. The killing, the waiting and
 * the stop commands then run outside the lock.
 */
#include "sidecar/sidecar_life.hpp"

#include <vector>

#include "common/event_log.hpp"
#include "platform/process_run.hpp"
#include "platform/shutdown.hpp"
#include "sidecar/runtime_command.hpp"

namespace vostrel::sidecar {

namespace {

std::int64_t whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A sidecar started into the slot, with the slot mutex held: a replaced child's handles are closed (it is
// not killed); a failed start leaves the slot empty for the next pass.
void start_into_slot(SidecarState& state) {
  auto started = start_sidecar(state.paths, sidecar_secret_line(state.wizard_secret, state.quick_unlock_key),
                               state.ui_secret ? state.ui_secret->current() : std::string(), state.app_version,
                               state.spawned.get());
  state.sidecar.child.reset();
  if (started) state.sidecar.child = std::move(*started);
}

void run_stop_command(const RuntimePaths& paths, const std::vector<std::string>& args, std::chrono::seconds limit,
                      common::Clock& clock) {
  const common::MonoTime began = clock.monotonic_now();
  // Done means only that run_with_timeout gave back a result; the result itself is not looked at.
  // A logged line reads, for example, "quit: stop --service voice-wake done in 120 ms".
  const bool done = run_with_timeout(runtime_cli_command(paths, args), limit, clock).has_value();
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined.push_back(' ');
    joined += a;
  }
  common::log_event(std::string(kQuitLinePrefix) + joined + " " + (done ? kQuitDone : kQuitFailed) + " in " +
                    std::to_string(whole_millis(clock.monotonic_now() - began)) + " ms");
}

}  // namespace

std::string sidecar_secret_line(const std::string& wizard_secret, const std::string& quick_unlock_key) {
  if (quick_unlock_key.empty()) return wizard_secret;
  return wizard_secret + "." + quick_unlock_key;
}

common::IoResult<platform::ChildProcess> start_sidecar(const RuntimePaths& paths, const std::string& secret_line,
                                                       const std::string& ui_secret,
                                                       const std::optional<std::string>& app_version,
                                                       std::atomic<bool>* spawned) {
  RuntimeCommand command = runtime_cli_command(
      paths, {"run", "--wizard-secret-stdin", "--parent-pid", std::to_string(platform::current_process_id())});
  if (auto exe = platform::current_exe_path()) platform::env_set(command.env, "VOSTREL_SHELL_EXE", exe->string());
  if (app_version) platform::env_set(command.env, "VOSTREL_APP_VERSION", *app_version);
  platform::env_set(command.env, "VOSTREL_UI_SECRET", ui_secret);
  command.stdin_mode = platform::Stdio::Pipe;

  auto child = platform::spawn_process(command);
  if (!child) return std::unexpected(child.error());
  if (spawned) spawned->store(true);
  // A child that has already gone gives EPIPE here (SIGPIPE is ignored); it is kept all the same
  // and the next pass starts a new one.
  (void)common::write_all_fd(child->stdin_pipe.get(), secret_line + "\n");
  // The child sees the end of its input after the one line only once our end of the pipe is
  // closed.
  child->stdin_pipe = common::UniqueFd();
  return child;
}

void start_sidecar_first(SidecarState& state) {
  // Set before anything can fail: after a failed start restart_sidecar_if_ended needs the flag to
  // try again, and the quit sequence needs it to run the stop commands.
  state.sidecar.first_start_done.store(true);
  std::lock_guard lock(state.sidecar.mutex);
  if (state.sidecar.quitting) return;
  start_into_slot(state);
}

void restart_sidecar_if_ended(SidecarState& state) {
  std::lock_guard lock(state.sidecar.mutex);
  if (!state.sidecar.child) {
    if (state.sidecar.first_start_done.load() && !state.sidecar.quitting) start_into_slot(state);
    return;
  }
  auto ended = state.sidecar.child->try_wait();
  // A check that failed is treated like a child still running, so no second sidecar is started
  // beside it.
  if (!ended || !*ended) return;
  // No look at quitting is needed here: the quit sequence sets it and empties the slot under this
  // same mutex, so a child found in the slot means it is still false.
  start_into_slot(state);
}

void stop_sidecar_for_quit(SidecarState& state, common::Clock& clock) {
  const common::MonoTime began = clock.monotonic_now();
  common::log_event(kQuitStopping);

  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(state.sidecar.mutex);
    state.sidecar.quitting = true;
    child = std::move(state.sidecar.child);
    // Moving out of an optional leaves it engaged, so without the reset the slot would still look
    // filled.
    state.sidecar.child.reset();
  }
  if (child) {
    (void)child->kill();
    (void)child->wait();
    child.reset();
  }

  // The two commands run one after the other, so their limits of 10 and 40 seconds add up.
  if (state.sidecar.first_start_done.load() && !platform::system_shutting_down()) {
    run_stop_command(state.paths, {"stop", "--service", "voice-wake"}, kStopVoiceWakeLimit, clock);
    run_stop_command(state.paths, {"stop"}, kStopLimit, clock);
  }
  common::log_event(kQuitFinishedPrefix + std::to_string(whole_millis(clock.monotonic_now() - began)) + " ms");
}

}  // namespace vostrel::sidecar
