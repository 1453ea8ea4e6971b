/*
 * Runs the rounds that prove the loopback servers and pass the verdict to the windows' pages. Each
 * round refreshes the proof key, proves the ports in order until one fails, updates the shared
 * status, renews the secret if needed, and only then sends the final verdict and reports to
 * after_round. The secret and the status are shared with other owners, while the key, streak and
 * renewal flags carry over between rounds without a lock, so calls to round must not overlap.
 */
#include "sidecar/ui_gate.hpp"

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace vostrel::sidecar {
namespace {

constexpr std::uint64_t kRuntimeEnvCap = 1 << 20;
constexpr std::size_t kNonceBytes = 16;

// The change time also catches a rewrite that keeps the size and restores the modification time.
// The access time is left out because reading the file can alter it.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::optional<std::string> parse_proof_key(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kProofKeyPrefix)) {
      const std::string_view value = common::trim_white_space(line.substr(kProofKeyPrefix.size()));
      if (value.size() < kProofKeyMin) return std::nullopt;
      return std::string(value);
    }
    // The last line is examined before this test, so a key without a final newline is still found;
    // empty text ends here too.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> gate_call_script(bool ok, std::string_view secret) {
  // The secret goes into a quoted script literal, so its form is checked first, even when ok is
  // false and it would be left out.
  if (!is_lower_hex_secret(secret)) return std::nullopt;
  std::string script = "window.__vostrelGate&&window.__vostrelGate(";
  script += ok ? "true" : "false";
  script += ",'";
  if (ok) script += secret;
  script += "');";
  return script;
}

// A null status is replaced by a private record, so round can store into it unchecked. The secret
// has no such fallback and must not be null.
UiGateWorker::UiGateWorker(RuntimePaths paths, std::shared_ptr<UiSecret> secret, UiGateHooks hooks,
                           std::shared_ptr<UiGateStatus> status, UiGateEnv env)
    : paths_(std::move(paths)),
      secret_(std::move(secret)),
      hooks_(std::move(hooks)),
      status_(status ? std::move(status) : std::make_shared<UiGateStatus>()),
      env_(std::move(env)) {}

std::string UiGateWorker::random_hex(std::size_t bytes) {
  return common::to_hex_lower(env_.random ? env_.random(bytes) : common::random_bytes(bytes));
}

// The key is read when none is held, again after a round that met an impostor (the runtime may
// have a new key), and whenever the file is not the one the key came from.
void UiGateWorker::refresh_key() {
  const common::Path file = paths_.data_dir / common::kSecretsFolder / common::kRuntimeEnvFile;
  // Taken before the read: if the file is replaced in between, the older metadata is stored with
  // the newer key, and the next round sees a difference and reads again.
  auto meta = common::symlink_metadata(file);
  if (key_ && !drop_key_ && meta && key_file_ && same_file(*meta, *key_file_)) return;
  // The flag forces one new read attempt and does not discard the held key, which stays in use if
  // that read fails.
  drop_key_ = false;
  auto text = common::read_regular_file_nofollow(file, kRuntimeEnvCap);
  auto fresh = text ? parse_proof_key(*text) : std::nullopt;
  // A file that no longer reads leaves the key as it was: the runtime may be rewriting it.
  if (!fresh) return;
  key_ = std::move(fresh);
  // Stored only with a usable key, so a half-written file still differs from the recorded one and
  // is tried again next round.
  key_file_ = meta ? std::optional<struct stat>(*meta) : std::nullopt;
}

// A secret that could not be renewed leaves the current one in force and is tried again.
void UiGateWorker::renew_secret() {
  if (!secret_->renew()) write_failed_ = true;
}

UiGateRound UiGateWorker::round() {
  refresh_key();
  const std::vector<LoopbackUiWindow> windows = hooks_.collect ? hooks_.collect() : std::vector<LoopbackUiWindow>{};
  auto push = [&](bool ok) {
    if (!hooks_.eval || windows.empty()) return;
    // The secret is fetched at each call, so a push after a renewal carries the new one.
    if (auto script = gate_call_script(ok, secret_->current())) hooks_.eval(windows, *script);
  };

  std::vector<ProofOutcome> outcomes;
  if (key_) {
    std::vector<std::uint16_t> ports{env_.gateway_port};
    for (const auto& window : windows) ports.push_back(window.port);
    const ProofEnv proof_env{env_.clock, env_.wait};
    for (std::uint16_t port : ports) {
      const std::string nonce = random_hex(kNonceBytes);
      const ProofOutcome outcome = prove_loopback_server(
          port, nonce, *key_, kProofConnectLimit, kProofReadExtension, [&] { push(false); }, proof_env);
      outcomes.push_back(outcome);
      // Stopping at the first failure means only the last outcome can be other than Proven, which
      // is why the tests below look at back() alone. Without a key the list is empty and the round
      // is not all-proven.
      if (outcome != ProofOutcome::Proven) break;
    }
  }

  const bool all_proven = !outcomes.empty() && outcomes.back() == ProofOutcome::Proven;
  ++passes_;
  const bool met_impostor = !outcomes.empty() && outcomes.back() == ProofOutcome::Unproven;
  // Only an Unproven round extends the streak; any other result, including a round without a key,
  // resets it. Five Unproven rounds and then one without a key give 0, and the flag stays false.
  streak_ = met_impostor ? streak_ + 1 : 0;
  if (met_impostor) drop_key_ = true;
  status_->unproven_streak.store(streak_);
  status_->port_taken_flag.exchange(streak_ >= kPortTakenStreak);

  // Suppose round 8 fails after round 7 passed: the secret is renewed. If that renewal fails,
  // write_failed_ stays set and round 9 tries again even if its proofs pass. The flag is cleared
  // first because renew_secret only ever sets it.
  if ((previous_all_proven_ && !all_proven) || write_failed_) {
    write_failed_ = false;
    renew_secret();
  }
  previous_all_proven_ = all_proven;
  // Must follow the renewal, so that pages get the new secret, or a refusal while a renewal is
  // still owed.
  push(all_proven && !write_failed_);

  UiGateRound report{.pass = passes_,
                     .all_proven = all_proven,
                     .write_failed = write_failed_,
                     .outcomes = std::move(outcomes),
                     .secret = secret_->current()};
  // Runs on the round's own thread, so a slow hook delays the next round.
  if (hooks_.after_round) hooks_.after_round(report);
  return report;
}

// The stop is looked at only during the pause; a round already under way runs to its end.
void UiGateWorker::run(std::stop_token stop) {
  while (env_.clock->sleep_unless_stopped(kUiGatePeriod, stop)) (void)round();
}

}  // namespace vostrel::sidecar
