// The UI-secret worker's rounds against the stand-in runtime's gateway and interfaces, on a fake
// clock: the key from "vostrel.env" (and a new one the runtime writes later), the gate calls the
// windows get, the unproven streak and the port-taken flag, and the renewal of "ui-secret".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "sidecar/gate/fake_wait.hpp"
#include "sidecar/ui_gate.hpp"
#include "support/loopback_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::sidecar {
namespace {

using namespace std::chrono_literals;
using common::Json;

// Runs a UiGateWorker one round at a time against loopback servers, so each test decides what
// changes between two rounds. A round takes the proof key from "vostrel.env", proves the gateway
// and then the port of each window, and tells the windows through the eval hook whether the gate
// is open. Rig supplies the windows, records the calls and the renewed secrets, and shares the
// status and the secret's owner with the worker. A test sets up windows, key and server before it
// calls round(), then reads the outcome from the returned round, the recorded calls, the status
// and the "ui-secret" file.
const std::string kKeyA = "the runtime's first proof key, 40 bytes..";
// Differs from the first key, so a server started with one cannot satisfy a worker that holds the
// other.
const std::string kKeyB = "the runtime's second proof key after a restart";
const std::string kFirstSecret(64, '1');

// The key stands on the second line, so the worker has to find it among other settings.
std::string env_file_text(const std::string& key) {
  return "VOSTREL_GATEWAY_HOST=127.0.0.1\nVOSTREL_SIDECAR_PROOF=" + key + "\n";
}

struct Call {
  // Time since the rig was built, on the fake clock, so tests can compare it with exact seconds.
  std::chrono::nanoseconds at;
  std::vector<std::string> labels;
  std::string script;
};

// The hooks capture this and the environment refers to the clock, so a Rig must stay where it was
// built. The worker is declared last and therefore destroyed first, while all that its hooks use
// still exists.
struct Rig {
  test::TempDir dir{"vostrel-ui-gate"};
  common::FakeClock clock;
  common::MonoTime start = clock.monotonic_now();
  // One window by default, so a fully proven round has two outcomes: the gateway's and this
  // port's.
  std::vector<LoopbackUiWindow> windows{{"main", 5174}};
  std::vector<Call> calls;
  // The secrets the owner took on after the first, as the rounds reported them.
  std::vector<std::string> renewed;
  std::shared_ptr<UiSecret> secret;
  std::shared_ptr<UiGateStatus> status = std::make_shared<UiGateStatus>();
  std::unique_ptr<UiGateWorker> worker;

  Rig() {
    // A renewal does not make this folder, so without it every write of "ui-secret" would fail.
    std::filesystem::create_directories(secrets());
    secret = std::make_shared<UiSecret>(dir.path(), kFirstSecret);
    worker = std::make_unique<UiGateWorker>(
        RuntimePaths{dir.path(), dir.path()}, secret,
        UiGateHooks{.collect = [this] { return windows; },
                    .eval =
                        [this](const std::vector<LoopbackUiWindow>& to, const std::string& script) {
                          std::vector<std::string> labels;
                          for (const auto& w : to) labels.push_back(w.label);
                          calls.push_back({clock.monotonic_now() - start, labels, script});
                        },
                    .after_round =
                        [this](const UiGateRound& round) {
                          // A round reports its secret whether or not it changed. Comparing with
                          // the last one noted keeps one entry per renewal, so the size of renewed
                          // counts renewals and not rounds.
                          const std::string& last = renewed.empty() ? kFirstSecret : renewed.back();
                          if (round.secret != last) renewed.push_back(round.secret);
                        }},
        status, UiGateEnv{.clock = &clock, .wait = fake_clock_wait(clock)});
  }
  common::Path secrets() const { return dir.path() / "secrets"; }
  void write_key(const std::string& key) const {
    ASSERT_TRUE(common::atomic_write(secrets() / "vostrel.env", env_file_text(key), 0600));
  }
  // No value means the file could not be read, which keeps "never written" apart from an empty
  // file.
  std::optional<std::string> ui_secret_file() const {
    auto text = common::read_file(secrets() / "ui-secret");
    if (!text) return std::nullopt;
    return *text;
  }
  // Spelled out here instead of calling gate_call_script(), so a change in that function's text
  // shows up as a failure.
  static std::string open_call(const std::string& secret) {
    return "window.__vostrelGate&&window.__vostrelGate(true,'" + secret + "');";
  }
  static std::string shut_call() { return "window.__vostrelGate&&window.__vostrelGate(false,'');"; }
};

// Keeps the journal's order and its repeats, because the tests check both the sequence of proofs
// and that a port is asked twice.
std::vector<std::string> proof_ports(const test::LoopbackStandIn& stand_in) {
  std::vector<std::string> ports;
  for (const auto& entry : stand_in.journal())
    if (entry["path"] == "/sidecar-proof") ports.push_back(std::to_string(entry["port"].get<int>()));
  return ports;
}

// Without a key no proof is even sent, so no server has failed and the streak stays at 0. The
// pages are still told "false" in each round, not just in the first.
TEST(UiGateWorker, WithoutAKeyNothingIsProvenAndThePagesHearFalse) {
  Rig rig;
  test::LoopbackStandIn stand_in(kKeyA);
  for (int i = 0; i < 2; ++i) {
    const auto round = rig.worker->round();
    EXPECT_TRUE(round.outcomes.empty());
    EXPECT_FALSE(round.all_proven);
  }
  ASSERT_EQ(rig.calls.size(), 2u);
  for (const auto& call : rig.calls) EXPECT_EQ(call.script, Rig::shut_call());
  EXPECT_EQ(rig.status->unproven_streak.load(), 0u);
  EXPECT_FALSE(rig.status->port_taken_flag.load());
  EXPECT_TRUE(proof_ports(stand_in).empty());
  // The runtime writes its key: the next round reads it.
  rig.write_key(kKeyA);
  const auto keyed = rig.worker->round();
  EXPECT_EQ(keyed.outcomes, std::vector<ProofOutcome>(2, ProofOutcome::Proven));
  EXPECT_EQ(rig.calls.back().script, Rig::open_call(kFirstSecret));
}

// With no windows the gateway's proof alone makes the round all-proven, and eval is not called
// with an empty list.
TEST(UiGateWorker, TheGatewayAloneIsProvenAndNoPageIsTold) {
  Rig rig;
  rig.windows.clear();
  rig.write_key(kKeyA);
  test::LoopbackStandIn stand_in(kKeyA);
  const auto round = rig.worker->round();
  EXPECT_EQ(round.outcomes, std::vector<ProofOutcome>{ProofOutcome::Proven});
  EXPECT_TRUE(round.all_proven);
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_EQ(proof_ports(stand_in), std::vector<std::string>{"8787"});
}

// Ports are not merged: three windows and the gateway give four proofs, although two windows share
// 5174.
TEST(UiGateWorker, EveryWindowPortIsProvenInOrderEvenTwice) {
  Rig rig;
  rig.windows = {{"main", 5174}, {"wizard", 5173}, {"dashboard", 5174}};
  rig.write_key(kKeyA);
  test::LoopbackStandIn stand_in(kKeyA);
  const auto round = rig.worker->round();
  EXPECT_EQ(round.outcomes, std::vector<ProofOutcome>(4, ProofOutcome::Proven));
  EXPECT_EQ(proof_ports(stand_in), (std::vector<std::string>{"8787", "5174", "5173", "5174"}));
  // A single call goes to all three windows at once, after the proofs.
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(rig.calls[0].labels, (std::vector<std::string>{"main", "wizard", "dashboard"}));
}

// The outcomes end with the first failure. When the gateway fails, no page port is asked; when
// 5174 fails, 5173 is not. Either way the round adds one to the streak.
TEST(UiGateWorker, AnImpostorStopsTheRoundAtItsPort) {
  struct Case {
    const char* label;
    Json modes;
    std::vector<ProofOutcome> outcomes;
    std::vector<std::string> ports;
  } cases[] = {
      {"gateway taken", {{"8787", "wrong_key"}}, {ProofOutcome::Unproven}, {"8787"}},
      {"page's server taken", {{"5174", "no_mac"}}, {ProofOutcome::Proven, ProofOutcome::Unproven}, {"8787", "5174"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    rig.windows = {{"main", 5174}, {"wizard", 5173}};
    rig.write_key(kKeyA);
    test::LoopbackStandIn stand_in(kKeyA, Json{{"modes", c.modes}});
    const auto round = rig.worker->round();
    EXPECT_EQ(round.outcomes, c.outcomes);
    EXPECT_EQ(proof_ports(stand_in), c.ports);
    EXPECT_EQ(rig.status->unproven_streak.load(), 1u);
    ASSERT_FALSE(rig.calls.empty());
    EXPECT_EQ(rig.calls.back().script, Rig::shut_call());
  }
}

// Each silent round moves the fake clock on by three seconds: one until the pages are told, then
// two more until the proof is given up. The wait gives the server half a second of real time
// before it does so.
TEST(UiGateWorker, ASilentServerFailsAtThreeSecondsAndSixSuchRoundsMeanThePortIsTaken) {
  Rig rig;
  rig.write_key(kKeyA);
  {
    test::LoopbackStandIn stand_in(kKeyA, Json{{"modes", {{"8787", "silent"}}}});
    const auto first = rig.worker->round();
    EXPECT_EQ(first.outcomes, std::vector<ProofOutcome>{ProofOutcome::Unproven});
    // "false" once the first second has passed without an answer, and again after the round.
    ASSERT_EQ(rig.calls.size(), 2u);
    // The early call must not wait for the proof's end, or the pages would stay open for two
    // seconds more.
    EXPECT_EQ(rig.calls[0].at, 1s);
    EXPECT_EQ(rig.calls[0].script, Rig::shut_call());
    EXPECT_EQ(rig.calls[1].at, 3s);
    EXPECT_EQ(rig.calls[1].script, Rig::shut_call());
    // The flag is read before each round, so it is seen false with streaks of 1 to 5 and may turn
    // true only with the sixth.
    for (std::uint32_t round = 2; round <= 6; ++round) {
      EXPECT_FALSE(rig.status->port_taken_flag.load()) << round;
      rig.worker->round();
      EXPECT_EQ(rig.status->unproven_streak.load(), round);
    }
    EXPECT_TRUE(rig.status->port_taken_flag.load());
  }
  // Nothing on the port any more: an unreachable gateway ends the streak.
  EXPECT_EQ(rig.worker->round().outcomes, std::vector<ProofOutcome>{ProofOutcome::Unreachable});
  // An empty port is not a taken one, so the streak and the flag both go back at once, without a
  // proven round.
  EXPECT_EQ(rig.status->unproven_streak.load(), 0u);
  EXPECT_FALSE(rig.status->port_taken_flag.load());
  EXPECT_TRUE(rig.renewed.empty()) << "no round was all-proven, so no secret is replaced";
}

// Only the step from all-proven to failed renews. The first of the three failing rounds writes the
// new secret, and the two after it must keep that one.
TEST(UiGateWorker, TheFirstFailureAfterAllProvenWritesExactlyOneNewSecret) {
  Rig rig;
  rig.write_key(kKeyA);
  auto stand_in = std::make_unique<test::LoopbackStandIn>(kKeyA);
  EXPECT_TRUE(rig.worker->round().all_proven);
  EXPECT_EQ(rig.calls.back().script, Rig::open_call(kFirstSecret));
  // The first secret lives in memory alone; the file appears with the first renewal.
  EXPECT_FALSE(rig.ui_secret_file());

  stand_in->stop();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rig.worker->round().outcomes, std::vector<ProofOutcome>{ProofOutcome::Unreachable});
  ASSERT_EQ(rig.renewed.size(), 1u);
  const std::string renewed = rig.renewed[0];
  EXPECT_NE(renewed, kFirstSecret);
  EXPECT_EQ(rig.ui_secret_file(), renewed);
  // The file, the worker and the owner must agree, or a page could be given a secret that the
  // gateway does not find in the file.
  EXPECT_EQ(rig.worker->current_secret(), renewed);
  EXPECT_EQ(rig.secret->current(), renewed) << "whoever asks the owner gets the renewed secret";
  struct stat st {};
  ASSERT_EQ(::stat((rig.secrets() / "ui-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.calls.back().script, Rig::shut_call());

  // Back again: the pages get the new secret, never the old one.
  stand_in = std::make_unique<test::LoopbackStandIn>(kKeyA);
  EXPECT_TRUE(rig.worker->round().all_proven);
  EXPECT_EQ(rig.calls.back().script, Rig::open_call(renewed));
  // Recovery reuses the renewed secret; a proven round never makes another.
  EXPECT_EQ(rig.renewed.size(), 1u);
}

TEST(UiGateWorker, ANewKeyOfTheRuntimeIsReadWithoutARestart) {
  Rig rig;
  rig.write_key(kKeyA);
  {
    // The block ends this server before the next one needs the same ports.
    test::LoopbackStandIn stand_in(kKeyA);
    EXPECT_TRUE(rig.worker->round().all_proven);
  }
  // The runtime starts again with a new key; its file is written a little later.
  test::LoopbackStandIn stand_in(kKeyB);
  // The worker still holds the first key here, because the file has not changed yet.
  EXPECT_EQ(rig.worker->round().outcomes, std::vector<ProofOutcome>{ProofOutcome::Unproven});
  rig.write_key(kKeyB);
  EXPECT_TRUE(rig.worker->round().all_proven);
  EXPECT_EQ(rig.status->unproven_streak.load(), 0u);
}

// An all-proven round has to come first, since only a failure after one asks for a renewal. The
// folder is gone by then, so the write fails, the old secret stays current and the wish for a new
// one is carried into the following rounds.
TEST(UiGateWorker, ASecretThatCannotBeWrittenIsTriedAgainEveryRoundAndKeepsTheGateShut) {
  Rig rig;
  rig.write_key(kKeyA);
  auto stand_in = std::make_unique<test::LoopbackStandIn>(kKeyA);
  EXPECT_TRUE(rig.worker->round().all_proven);
  // This takes "vostrel.env" away too, so the later proofs pass only if the worker keeps the key
  // it has already read.
  std::filesystem::remove_all(rig.secrets());
  stand_in->stop();
  auto failed = rig.worker->round();
  EXPECT_TRUE(failed.write_failed);
  EXPECT_EQ(rig.worker->current_secret(), kFirstSecret);

  // The proofs pass again with the key held, but the gate stays shut while no secret is written.
  stand_in = std::make_unique<test::LoopbackStandIn>(kKeyA);
  for (int i = 0; i < 2; ++i) {
    auto round = rig.worker->round();
    // Both flags are true together, so all_proven alone is not enough to open the gate or to start
    // an activity check.
    EXPECT_TRUE(round.all_proven);
    EXPECT_TRUE(round.write_failed);
    EXPECT_EQ(rig.calls.back().script, Rig::shut_call());
  }
  EXPECT_TRUE(rig.renewed.empty());

  std::filesystem::create_directories(rig.secrets());
  // One round does it all: it proves the ports, writes the pending secret and opens the pages with
  // it.
  auto mended = rig.worker->round();
  EXPECT_FALSE(mended.write_failed);
  ASSERT_EQ(rig.renewed.size(), 1u);
  EXPECT_EQ(rig.ui_secret_file(), rig.renewed[0]);
  EXPECT_EQ(rig.calls.back().script, Rig::open_call(rig.renewed[0]));
}

}  // namespace
}  // namespace vostrel::sidecar
