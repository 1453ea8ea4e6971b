// The quick unlock against the stand-in setup service on 127.0.0.1:18090 (each test in its own
// network namespace), with a double of the system's consent check. The stand-in checks the
// request digest and the proof keyed with the quick-unlock key on both requests with Python's own
// hmac, and opens its lock on a proven "/api/quick-unlock".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/watch/port_watch_wake.hpp"
#include "shell/watch/quick_unlock.hpp"
#include "sidecar/signed/stand_in.hpp"
#include "sidecar/signed_client.hpp"
#include "support/consent_double.hpp"
#include "support/joined_threads.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using common::Json;
using platform::ConsentAvailability;
using test::ConsentDouble;
using Prompt = test::ConsentDouble::Prompt;

const std::string kSecret = "4f1e3b5d7f5f0e8a2c4b6d8f0a1c3e5a7b9d1f3a5c7e9b1d3f5a7c9e1b3d5f70";
const std::string kQuickKey = "b8c9e1b3d5f79c1e3b5d7f5f0e8a2c4b6d8f0a1c3e5a7b9d1f3a5c7e9b1d3f51";

// The service's view while the account runs in the background and it asks for a quick unlock.
Json background_asking() {
  return {
      {"port", sidecar::kSetupServicePort},
      {"quick_unlock_key", kQuickKey},
      {"state", {{"step", "done"}, {"lock", {{"state", "background"}}}, {"status_ok", true}, {"quick_asked", true}}}};
}

// A shell application on the headless backend with the shell state the setup step would store,
// and the quick unlock's means handed in by the test. The fake clock moves by itself as the flow
// sleeps, so the 600 s of a prompt left open pass at once; a prompt that answers at once has its
// wait run in place on the flow's thread (the test's own thread starts only flows), so its answer is there before the
// flow's first look, as a person's answer is long before the limit.
struct UnlockRig {
  common::FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<ConsentDouble> consent;
  test::JoinedThreads threads;
  std::shared_ptr<platform::app::HeadlessBackend> backend = std::make_shared<platform::app::HeadlessBackend>();
  std::optional<platform::app::App> app;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::stop_source stop;  // what the application's exit would ask of the flow
  std::shared_ptr<ShellContext> context;
  // Set by a test: the starter refuses, as a system out of threads does.
  bool refuse_threads = false;

  UnlockRig(ConsentAvailability availability, Prompt prompt)
      : consent(std::make_shared<ConsentDouble>(availability, prompt, &clock)) {
    platform::app::AppBuilder builder;
    auto built = builder.build(backend);
    if (!built) throw std::runtime_error(built.error());
    app = *built;
    state->sidecar.wizard_secret = kSecret;
    state->sidecar.quick_unlock_key = kQuickKey;
    state->sidecar.setup_status.lock_code.store(sidecar::kLockBackground);
    state->sidecar.setup_status.quick_unlock_asked.store(1);
    context = make_shell_context(
                  state, {.quick_unlock = QuickUnlockEnv{.consent = consent,
                                                         .clock = &clock,
                                                         .start_thread =
                                                             [this, prompt, test_thread = std::this_thread::get_id()](
                                                                 std::function<void(std::stop_token)> body) {
                                                               if (refuse_threads) return false;
                                                               if (prompt != Prompt::never_answers &&
                                                                   std::this_thread::get_id() != test_thread) {
                                                                 body(stop.get_token());
                                                               } else {
                                                                 threads.start([this, body = std::move(body)] {
                                                                   body(stop.get_token());
                                                                 });
                                                               }
                                                               return true;
                                                             }}})
                  .value();
    context->port_watch_wake.register_port_watch();
  }
  ~UnlockRig() { threads.join_all(); }

  // Whether the flow's end woke the port watch: a park then returns at once.
  bool port_watch_woken() {
    common::FakeClock park_clock;
    return context->port_watch_wake.park(park_clock, 5s);
  }
};

std::string body_of(const Json& entry) {
  const std::string raw = entry["raw"].get<std::string>();
  const auto split = raw.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : raw.substr(split + 4);
}

TEST(QuickUnlock, AVerifiedUserIsReportedThenUnlockedWithTheProofOnBothRequests) {
  test::StandInSetupService service(kSecret, background_asking());
  UnlockRig rig(ConsentAvailability::available, Prompt::verified);

  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();

  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 2u) << Json(journal).dump();
  EXPECT_EQ(journal[0]["path"], "/api/os-auth");
  EXPECT_EQ(body_of(journal[0]), R"({"availability":"available"})");
  EXPECT_EQ(journal[1]["path"], "/api/quick-unlock");
  EXPECT_EQ(body_of(journal[1]), "{}");
  for (const auto& entry : journal) {
    EXPECT_EQ(entry["method"], "POST");
    // "ok" only with the request digest and the proof keyed with the quick-unlock key.
    EXPECT_EQ(entry["verdict"], "ok") << entry.dump();
    const std::string raw = entry["raw"].get<std::string>();
    EXPECT_NE(raw.find("x-vostrel-os-auth: "), std::string::npos);
    // The key itself travels nowhere: not in the request line, no header, not in the body.
    EXPECT_EQ(raw.find(kQuickKey), std::string::npos) << raw;
  }
  // The verified answer to the unlock refreshed the shell's view: open, nothing asked any more.
  EXPECT_EQ(rig.state->sidecar.setup_status.lock_code.load(), sidecar::kLockOpen);
  EXPECT_EQ(rig.state->sidecar.setup_status.quick_unlock_asked.load(), 0);
  EXPECT_EQ(rig.consent->prompts(), 1);
  EXPECT_FALSE(rig.context->quick_unlock.running.load());
  EXPECT_TRUE(rig.port_watch_woken());
}

// Every way short of a verified user: the availability is reported, no unlock is asked for, the
// flag falls and the port watch is woken all the same.
TEST(QuickUnlock, WithoutAVerifiedUserOnlyTheAvailabilityIsReported) {
  struct Case {
    const char* name;
    ConsentAvailability availability;
    Prompt prompt;
    const char* body;
    int prompts;
  };
  const Case cases[] = {
      {"not set up: no prompt", ConsentAvailability::not_set_up, Prompt::verified, R"({"availability":"not_set_up"})",
       0},
      {"unsupported: no prompt", ConsentAvailability::unsupported, Prompt::verified,
       R"({"availability":"unsupported"})", 0},
      {"the user dismisses the prompt", ConsentAvailability::available, Prompt::dismissed,
       R"({"availability":"available"})", 1},
      {"the prompt cannot start", ConsentAvailability::available, Prompt::fails_to_start,
       R"({"availability":"available"})", 1},
      {"the prompt ends in an error", ConsentAvailability::available, Prompt::error, R"({"availability":"available"})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInSetupService service(kSecret, background_asking());
    UnlockRig rig(c.availability, c.prompt);

    start_quick_unlock(*rig.context, *rig.app);
    rig.threads.join_all();

    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), 1u) << Json(journal).dump();
    EXPECT_EQ(journal[0]["path"], "/api/os-auth");
    EXPECT_EQ(journal[0]["verdict"], "ok");
    EXPECT_EQ(body_of(journal[0]), c.body);
    EXPECT_EQ(rig.consent->prompts(), c.prompts);
    // Still in the background, and the service's answer no longer asks.
    EXPECT_EQ(rig.state->sidecar.setup_status.lock_code.load(), sidecar::kLockBackground);
    EXPECT_EQ(rig.state->sidecar.setup_status.quick_unlock_asked.load(), 0);
    EXPECT_FALSE(rig.context->quick_unlock.running.load());
    EXPECT_TRUE(rig.port_watch_woken());
  }
}

TEST(QuickUnlock, APromptLeftOpenIsCancelledAtSixHundredSecondsAndSendsNoUnlock) {
  test::StandInSetupService service(kSecret, background_asking());
  UnlockRig rig(ConsentAvailability::available, Prompt::never_answers);

  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();

  ASSERT_TRUE(rig.consent->prompted_at() && rig.consent->cancelled_at());
  // Given up exactly at the limit on the flow's clock: not a slice earlier, not later.
  EXPECT_EQ(*rig.consent->cancelled_at() - *rig.consent->prompted_at(), kConsentAnswerLimit);
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u) << Json(journal).dump();
  EXPECT_EQ(journal[0]["path"], "/api/os-auth");
  EXPECT_EQ(rig.state->sidecar.setup_status.lock_code.load(), sidecar::kLockBackground);
  EXPECT_FALSE(rig.context->quick_unlock.running.load());
  EXPECT_TRUE(rig.port_watch_woken());
}

// The application ends while the prompt is open: the flow's stop cancels the prompt at once (the
// clock does not move on to the limit), no unlock is asked for and the flow ends as usual.
TEST(QuickUnlock, TheApplicationsEndCancelsAnOpenPromptAtOnce) {
  test::StandInSetupService service(kSecret, background_asking());
  UnlockRig rig(ConsentAvailability::available, Prompt::never_answers);
  rig.stop.request_stop();

  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();

  ASSERT_TRUE(rig.consent->prompted_at() && rig.consent->cancelled_at());
  EXPECT_EQ(*rig.consent->cancelled_at(), *rig.consent->prompted_at());
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u) << Json(journal).dump();
  EXPECT_EQ(journal[0]["path"], "/api/os-auth");
  EXPECT_FALSE(rig.context->quick_unlock.running.load());
}

TEST(QuickUnlock, AsksWhileOneRunsStartNothingAndTheNextAskAfterItsEndStartsAgain) {
  test::StandInSetupService service(kSecret, background_asking());
  UnlockRig rig(ConsentAvailability::not_set_up, Prompt::verified);
  rig.consent->hold();

  start_quick_unlock(*rig.context, *rig.app);
  rig.consent->wait_for_checks(1);  // the first flow is in the availability check
  start_quick_unlock(*rig.context, *rig.app);
  start_quick_unlock(*rig.context, *rig.app);
  EXPECT_EQ(rig.threads.started(), 1);
  EXPECT_TRUE(rig.context->quick_unlock.running.load());
  EXPECT_FALSE(rig.port_watch_woken()) << "woken before the flow ended";
  rig.consent->release();
  rig.threads.join_all();
  EXPECT_EQ(rig.consent->availability_checks(), 1);
  EXPECT_EQ(service.journal().size(), 1u);
  EXPECT_TRUE(rig.port_watch_woken());

  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();
  EXPECT_EQ(rig.threads.started(), 2);
  EXPECT_EQ(rig.consent->availability_checks(), 2);
  EXPECT_EQ(service.journal().size(), 2u);
}

TEST(QuickUnlock, AThreadThatCannotStartLeavesNothingRunningAndTheNextAskStartsOne) {
  test::StandInSetupService service(kSecret, background_asking());
  UnlockRig rig(ConsentAvailability::available, Prompt::verified);
  rig.refuse_threads = true;

  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();

  EXPECT_EQ(rig.threads.started(), 0);
  EXPECT_FALSE(rig.context->quick_unlock.running.load());
  EXPECT_EQ(rig.consent->availability_checks(), 0);
  EXPECT_TRUE(service.journal().empty());

  rig.refuse_threads = false;
  start_quick_unlock(*rig.context, *rig.app);
  rig.threads.join_all();
  EXPECT_EQ(rig.threads.started(), 1);
  EXPECT_EQ(rig.consent->availability_checks(), 1);
}

}  // namespace
}  // namespace vostrel::shell
