// The UI-secret worker: twice a second it proves the gateway and the server of every shell window
// that shows a loopback interface, tells those windows' page gates whether they may hold the UI
// secret, has the secret's owner renew it when proofs start failing after they had all passed, and
// keeps the count of rounds in which a port was taken by something that is not the runtime.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "sidecar/runtime_paths.hpp"
#include "sidecar/server_proof.hpp"
#include "sidecar/ui_secret.hpp"
#include "sidecar/ui_services.hpp"

namespace vostrel::sidecar {

inline constexpr std::chrono::milliseconds kUiGatePeriod{500};
inline constexpr std::uint32_t kPortTakenStreak = 6;
inline constexpr std::string_view kProofKeyPrefix = "VOSTREL_SIDECAR_PROOF=";
inline constexpr std::size_t kProofKeyMin = 32;

// One shell window on a loopback page, with the port of that page.
struct LoopbackUiWindow {
  std::string label{};
  std::uint16_t port = 0;
  friend bool operator==(const LoopbackUiWindow&, const LoopbackUiWindow&) = default;
};

// What the worker shares with the rest of the shell (managed state of the application): the
// unproven streak and the port-taken flag, true while the streak is 6 or more.
struct UiGateStatus {
  std::atomic<std::uint32_t> unproven_streak{0};
  std::atomic<bool> port_taken_flag{false};
};

// The key of "VOSTREL_SIDECAR_PROOF=": the first line with that prefix decides alone; its value,
// trimmed, must be at least 32 bytes. None when the text is not UTF-8 or holds no usable key.
std::optional<std::string> parse_proof_key(std::string_view env_text);

// The gate call evaluated in each window: "window.__vostrelGate&&window.__vostrelGate(ok,'s');",
// the secret only when ok. None when the secret is not at least 32 lower-case hex characters.
std::optional<std::string> gate_call_script(bool ok, std::string_view secret);

// What one round did, for the UI activity check that may follow it.
struct UiGateRound {
  std::uint64_t pass = 0;
  bool all_proven = false;
  bool write_failed = false;
  std::vector<ProofOutcome> outcomes{};
  std::string secret{};  // the current UI secret
};

// What the worker asks of the shell. `collect` lists the windows to prove, in order; `eval`
// posts the script to those windows (no answer comes back). Both may be empty in tests.
struct UiGateHooks {
  std::function<std::vector<LoopbackUiWindow>()> collect{};
  std::function<void(const std::vector<LoopbackUiWindow>&, const std::string& script)> eval{};
  // After every round, with what it did.
  std::function<void(const UiGateRound&)> after_round{};
};

struct UiGateEnv {
  common::Clock* clock = &common::system_clock();
  ReadableWait wait{};  // empty: the sockets are polled
  // n random bytes for the proofs' nonces; empty: the system's source.
  std::function<std::string(std::size_t)> random{};
  std::uint16_t gateway_port = kGatewayPort;
};

class UiGateWorker {
 public:
  // The secret is the owner's: the worker asks it for the current one and has it renewed.
  UiGateWorker(RuntimePaths paths, std::shared_ptr<UiSecret> secret, UiGateHooks hooks,
               std::shared_ptr<UiGateStatus> status, UiGateEnv env = {});

  // One round, without the pause before it.
  UiGateRound round();
  // The pause, then a round, until the stop is asked for (the pause ends at once then).
  void run(std::stop_token stop = {});

  std::string current_secret() const { return secret_->current(); }
  bool has_key() const { return key_.has_value(); }

 private:
  void refresh_key();
  std::string random_hex(std::size_t bytes);
  void renew_secret();

  RuntimePaths paths_;
  std::shared_ptr<UiSecret> secret_;
  UiGateHooks hooks_;
  std::shared_ptr<UiGateStatus> status_;
  UiGateEnv env_;
  std::optional<std::string> key_;
  // The file the key came from, to notice the runtime writing a new one.
  std::optional<struct stat> key_file_;
  bool drop_key_ = false;
  bool previous_all_proven_ = false;
  std::uint32_t streak_ = 0;
  std::uint64_t passes_ = 0;
  bool write_failed_ = false;
};

}  // namespace vostrel::sidecar
