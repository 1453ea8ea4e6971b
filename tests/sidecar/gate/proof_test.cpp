// The proof against the stand-in runtime's interfaces: its proper answer and every impostor or
// fault mode, a port where nothing listens, and the time limits of a silent server on a fake clock.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "sidecar/gate/fake_wait.hpp"
#include "sidecar/server_proof.hpp"
#include "support/loopback_stand_in.hpp"

namespace vostrel::sidecar {
namespace {

using namespace std::chrono_literals;
using common::Json;

const std::string kKey = "the runtime's proof key, forty bytes long";

std::string fresh_nonce() { return common::to_hex_lower(common::random_bytes(16)); }

TEST(ServerProof, StandInModes) {
  struct Case {
    const char* mode;
    ProofOutcome outcome;
    int slow_calls;  // how often the pages were told "false" while the proof was slow
  } cases[] = {
      {"proper", ProofOutcome::Proven, 0},      {"split", ProofOutcome::Proven, 0},
      {"late", ProofOutcome::Proven, 1},        {"no_mac", ProofOutcome::Unproven, 0},
      {"upper", ProofOutcome::Unproven, 0},     {"junk", ProofOutcome::Unproven, 0},
      {"wrong_key", ProofOutcome::Unproven, 0},
  };
  // One server a mode, on ports of their own.
  Json ports = Json::array(), modes = Json::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ports.push_back(6001 + i);
    modes[std::to_string(6001 + i)] = cases[i].mode;
  }
  test::LoopbackStandIn stand_in(kKey, Json{{"ports", ports}, {"modes", modes}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.mode);
    const auto port = static_cast<std::uint16_t>(6001 + i);
    int slow = 0;
    EXPECT_EQ(
        prove_loopback_server(port, fresh_nonce(), kKey, kProofConnectLimit, kProofReadExtension, [&] { ++slow; }),
        c.outcome);
    EXPECT_EQ(slow, c.slow_calls);
  }
  auto journal = stand_in.journal();
  ASSERT_EQ(journal.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(journal[i]["port"], 6001 + i);
    EXPECT_EQ(journal[i]["path"], "/sidecar-proof");
  }
}

TEST(ServerProof, NothingListeningIsUnreachable) {
  int slow = 0;
  EXPECT_EQ(prove_loopback_server(5175, fresh_nonce(), kKey, kProofConnectLimit, kProofReadExtension, [&] { ++slow; }),
            ProofOutcome::Unreachable);
  EXPECT_EQ(slow, 0);
}

TEST(ServerProof, ASilentServerShutsTheGateAtOneSecondAndFailsAtThree) {
  test::LoopbackStandIn stand_in(kKey, Json{{"ports", {8787}}, {"modes", {{"8787", "silent"}}}});
  common::FakeClock clock;
  const auto start = clock.monotonic_now();
  ProofEnv env{&clock, fake_clock_wait(clock)};
  std::vector<common::MonoTime> slow;
  EXPECT_EQ(prove_loopback_server(
                8787, fresh_nonce(), kKey, kProofConnectLimit, kProofReadExtension,
                [&] { slow.push_back(clock.monotonic_now()); }, env),
            ProofOutcome::Unproven);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0] - start, 1s);
  EXPECT_EQ(clock.monotonic_now() - start, 3s);
}

}  // namespace
}  // namespace vostrel::sidecar
