// The sidecar: the runtime's supervisor kept running for the life of the shell, started once the
// runtime check has passed, started again whenever it has ended, and stopped by the quit sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/process.hpp"
#include "sidecar/runtime_paths.hpp"
#include "sidecar/setup_service_state.hpp"
#include "sidecar/ui_secret.hpp"

namespace vostrel::sidecar {

inline constexpr const char* kQuitStopping = "quit: windows hidden, stopping";
inline constexpr const char* kQuitLinePrefix = "quit: ";
inline constexpr const char* kQuitDone = "done";
inline constexpr const char* kQuitFailed = "failed or timed out";
inline constexpr const char* kQuitFinishedPrefix = "quit: finished in ";

inline constexpr std::chrono::seconds kStopVoiceWakeLimit{10};
inline constexpr std::chrono::seconds kStopLimit{40};

struct SidecarSlot {
  // Guards child and quitting.
  std::mutex mutex;
  // The running sidecar; its input was closed after the secrets were written.
  std::optional<platform::ChildProcess> child;
  // Set once by the quit sequence; no start follows it.
  bool quitting = false;
  // Set once when the status watch first reaches the start, whether or not the start succeeds.
  std::atomic<bool> first_start_done{false};
};

// What the sidecar needs of the shell's state; the shell state begins with these members in this
// order (its own fields follow).
struct SidecarState {
  RuntimePaths paths;
  std::string wizard_secret;
  std::string quick_unlock_key;
  // The UI secret's owner, made by the setup before any start: a sidecar gets the secret current
  // when it starts.
  std::shared_ptr<UiSecret> ui_secret;
  SidecarSlot sidecar;
  // The program's own version, handed to every sidecar as VOSTREL_APP_VERSION; none leaves it out.
  std::optional<std::string> app_version;
  // Set as soon as a sidecar child exists. Owned by the process entry, which reads it after a
  // panic; none when nobody asked to know.
  std::shared_ptr<std::atomic<bool>> spawned;
  // What the setup service's verified answers told this application.
  SetupServiceStatus setup_status;
};

// The wizard secret, then "." and the quick-unlock key when that key is not empty.
std::string sidecar_secret_line(const std::string& wizard_secret, const std::string& quick_unlock_key);

// Starts the supervisor's "run" with the secret line on its standard input (then closed) and the UI
// secret (and the version, when known) in its environment. Sets `spawned` (when given) as soon as
// the child exists. A failed write of the secret line is ignored; the child is kept.
common::IoResult<platform::ChildProcess> start_sidecar(const RuntimePaths& paths, const std::string& secret_line,
                                                       const std::string& ui_secret,
                                                       const std::optional<std::string>& app_version,
                                                       std::atomic<bool>* spawned);

// The status watch's first start, once, right after the runtime check passed.
void start_sidecar_first(SidecarState& state);
// The status watch's look at the start of every pass: starts a new sidecar when the slot is empty
// after the first start, or when the kept child has ended.
void restart_sidecar_if_ended(SidecarState& state);
// The quit sequence: kills the sidecar, then (after the first start, and unless the system is
// shutting down) runs "stop --service voice-wake" and "stop", logging each outcome and the total.
void stop_sidecar_for_quit(SidecarState& state, common::Clock& clock = common::system_clock());

}  // namespace vostrel::sidecar
