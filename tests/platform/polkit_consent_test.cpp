// How polkit's answers become the consent check's answers, over a double of the D-Bus peer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/polkit_consent.hpp"

namespace vostrel::platform {
namespace {

using Answer = std::expected<PolkitAnswer, PolkitFailure>;

// Counts shared by a peer and the calls it starts. A call is handed away as a unique_ptr, so the
// test can't reach it and reads its cancels through the peer's record.
struct PeerRecord {
  int agent_asked = 0;
  int cancels = 0;
};

class DoubleCall final : public PolkitCall {
 public:
  DoubleCall(Answer answer, std::shared_ptr<PeerRecord> record) : answer_(answer), record_(std::move(record)) {}
  // Returns the prepared answer at once, whether or not cancel came first; a cancel is only
  // counted and never changes the answer.
  Answer wait() override { return answer_; }
  void cancel() override { ++record_->cancels; }

 private:
  Answer answer_;
  std::shared_ptr<PeerRecord> record_;
};

class DoublePeer final : public PolkitPeer {
 public:
  // Leaving out the prompting answer makes a peer whose prompting check cannot start:
  // start_prompting_check then fails with no_bus.
  DoublePeer(Answer quiet, SessionAgent agent, std::optional<Answer> prompting = std::nullopt)
      : quiet_(quiet), agent_(agent), prompting_(prompting) {}
  Answer check_quietly() override { return quiet_; }
  SessionAgent session_agent() override {
    ++record->agent_asked;
    return agent_;
  }
  std::expected<std::unique_ptr<PolkitCall>, PolkitFailure> start_prompting_check() override {
    if (!prompting_) return std::unexpected(PolkitFailure::no_bus);
    return std::make_unique<DoubleCall>(*prompting_, record);
  }
  std::shared_ptr<PeerRecord> record = std::make_shared<PeerRecord>();

 private:
  Answer quiet_;
  SessionAgent agent_;
  std::optional<Answer> prompting_;
};

// The first flag says authorized, the second that a challenge is left. With both false the answer
// is a plain refusal, which no prompt could change.
constexpr PolkitAnswer kAuthorized{true, false};
constexpr PolkitAnswer kChallenge{false, true};
constexpr PolkitAnswer kRefused{false, false};

// A quiet answer of authorized, refused or failed settles availability alone; only a challenge
// makes the session's agent matter. The failure rows therefore carry a present agent, to show that
// it doesn't turn them into available, and the authorized row an absent one, to show that none is
// needed.
TEST(PolkitConsent, AvailabilityFollowsTheQuietCheckAndTheSessionsAgent) {
  struct Case {
    const char* name;
    Answer quiet;
    SessionAgent agent;
    ConsentAvailability availability;
    bool agent_asked;
  };
  const Case cases[] = {
      {"no system bus", std::unexpected(PolkitFailure::no_bus), SessionAgent::present, ConsentAvailability::unsupported,
       false},
      {"no polkit", std::unexpected(PolkitFailure::no_polkit), SessionAgent::present, ConsentAvailability::unsupported,
       false},
      {"our action is not installed", std::unexpected(PolkitFailure::unknown_action), SessionAgent::present,
       ConsentAvailability::unsupported, false},
      {"the check fails", std::unexpected(PolkitFailure::failed), SessionAgent::present,
       ConsentAvailability::unsupported, false},
      {"authorized already, no prompt needed", kAuthorized, SessionAgent::absent, ConsentAvailability::available,
       false},
      {"a challenge and the session's agent", kChallenge, SessionAgent::present, ConsentAvailability::available, true},
      {"a challenge and no agent in the session", kChallenge, SessionAgent::absent, ConsentAvailability::not_set_up,
       true},
      {"a challenge and no login session", kChallenge, SessionAgent::no_session, ConsentAvailability::not_set_up, true},
      {"a challenge and the agent probe fails", kChallenge, SessionAgent::unknown, ConsentAvailability::unsupported,
       true},
      {"the system's rules refuse it", kRefused, SessionAgent::present, ConsentAvailability::unsupported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<DoublePeer>(c.quiet, c.agent);
    PolkitConsent consent(peer);
    EXPECT_EQ(consent.check_availability(), c.availability);
    // Compares only whether the agent was asked, not how often, so a repeated probe would still
    // pass.
    EXPECT_EQ(peer->record->agent_asked > 0, c.agent_asked);
  }
}

TEST(PolkitConsent, OnlyAnAuthorizedAnswerIsAVerifiedUser) {
  struct Case {
    const char* name;
    Answer prompting;
    // Three outcomes: true for a verified user, false for one who was not verified, and an error
    // text when the check itself broke. Giving up counts as false, while losing polkit is an error
    // with the text of polkit_failure_text.
    std::expected<bool, std::string> verified;
  };
  const Case cases[] = {
      {"authorized", kAuthorized, true},
      {"a challenge left: nobody could prompt", kChallenge, false},
      {"refused or dismissed", kRefused, false},
      {"given up", std::unexpected(PolkitFailure::cancelled), false},
      {"polkit went away", std::unexpected(PolkitFailure::no_polkit),
       std::unexpected(std::string(polkit_failure_text(PolkitFailure::no_polkit)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quiet answer and the agent stay the same in each row, so a different result can only
    // come from the prompting answer.
    auto peer = std::make_shared<DoublePeer>(kChallenge, SessionAgent::present, c.prompting);
    PolkitConsent consent(peer);
    auto prompt = consent.request_verification();
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)->wait(), c.verified);
    (*prompt)->cancel();
    // The record is new for each row, so exactly one cancel must arrive, even though wait has
    // already returned.
    EXPECT_EQ(peer->record->cancels, 1) << "the cancel reaches polkit's call";
  }
  // A check that cannot start is no prompt.
  PolkitConsent without_bus(std::make_shared<DoublePeer>(kChallenge, SessionAgent::present));
  // This peer has no prompting answer, so the failed start must come back as an error from
  // request_verification, not as a prompt that fails later in wait.
  EXPECT_FALSE(without_bus.request_verification());
}

}  // namespace
}  // namespace vostrel::platform
