// The client against the stand-in runtime's setup service on 127.0.0.1:18090 (each test in its
// own network namespace). The stand-in checks every digest with Python's own hmac, so these tests
// also hold the two implementations of the protocol to each other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "sidecar/setup_labels.hpp"
#include "sidecar/signed/stand_in.hpp"
#include "sidecar/signed_client.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::sidecar {
namespace {

using namespace std::chrono_literals;
using common::Json;
using test::StandInSetupService;

const std::string kSecret = "9c125bd20ba7966de10aac62113acf955d77f17ae379c78c8bf4619f13847b09";
const std::string kQuickKey = "a7c9e1b3d5f79c1e3b5d7f5f0e8a2c4b6d8f0a1c3e5a7b9d1f3a5c7e9b1d3f5a";

// A key in extra replaces the whole member of that name, with no merge below the top level.
// Passing {"fault", "close"} adds a member and keeps port and state, while passing "state" would
// drop the lock, update and client ids set here.
Json scenario(Json extra = Json::object()) {
  Json s = {{"port", kSetupServicePort},
            {"state",
             {{"step", "done"},
              {"lock", {{"state", "open"}}},
              {"status_ok", true},
              {"update", {{"offer", true}, {"approved", "2.1.0"}}},
              {"oauth_client_ids", {{"google_calendar", "cal-id"}, {"microsoft", "ms-id"}}}}}};
  for (auto& [key, value] : extra.items()) s[key] = value;
  return s;
}

// Fills the record with values the default scenario's answer would change: locked against open, 0
// against true, "0.0.1" against "2.1.0". A refused answer that was stored anyway then shows in
// expect_seeded.
void seed(SetupServiceStatus& status) {
  status.lock_code.store(kLockLocked);
  status.status_ok.store(0);
  status.approved_update_version = "0.0.1";
}

void expect_seeded(const SetupServiceStatus& status) {
  EXPECT_EQ(status.lock_code.load(), kLockLocked);
  EXPECT_EQ(status.status_ok.load(), 0);
  EXPECT_EQ(status.update_offer_flag.load(), 0);
  EXPECT_EQ(copy_approved_update_version(status), "0.0.1");
}

TEST(StandInSetupService, VerifiedGetAndPost) {
  StandInSetupService service(kSecret, scenario());
  SetupServiceStatus status;
  ExchangeEnv env{&common::system_clock(), &status};
  EXPECT_EQ(send_signed_request(kSetupServicePort, kSecret, "GET", "/api/gate", 5s, env),
            SetupServiceOutcome::of_phase("done"));
  EXPECT_EQ(status.lock_code.load(), kLockOpen);
  EXPECT_EQ(status.status_ok.load(), 1);
  EXPECT_EQ(status.update_offer_flag.load(), 1);
  EXPECT_EQ(copy_approved_update_version(status), "2.1.0");
  EXPECT_EQ(read_oauth_client_ids(status), (OAuthClientIds{"cal-id", "ms-id"}));

  EXPECT_EQ(send_signed_request(kSetupServicePort, kSecret, "POST", "/api/window-hidden", 5s, env),
            SetupServiceOutcome::of_phase("done"));
  auto journal = service.journal();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& entry : journal) EXPECT_EQ(entry["verdict"], "ok") << entry.dump();
}

// The request text is checked once, byte for byte, against what the service received.
TEST(StandInSetupService, RequestBytesMatchTheCapture) {
  StandInSetupService service(kSecret, scenario({{"quick_unlock_key", kQuickKey}}));
  SetupServiceStatus status;
  ExchangeEnv env{&common::system_clock(), &status};
  const std::string ready_body = R"({"version":"2.2.0-beta.1+7"})";
  EXPECT_TRUE(send_signed_request(kSetupServicePort, kSecret, "GET", "/api/gate", 5s, env).is_phase());
  EXPECT_TRUE(send_signed_request(kSetupServicePort, kSecret, "POST", "/api/window-hidden", 5s, env).is_phase());
  EXPECT_TRUE(
      send_signed_post_with_os_proof(kSetupServicePort, kSecret, kQuickKey, "/api/update/ready", ready_body, 5s, env)
          .is_phase());
  // The scenario's update object has no version member, so this text can only stem from the posted
  // body.
  EXPECT_EQ(copy_known_update_version(status), "2.2.0-beta.1+7");

  auto journal = service.journal();
  ASSERT_EQ(journal.size(), 3u);
  // The checks below rebuild requests from journal members, so a refused entry ends the test here.
  for (const auto& entry : journal) ASSERT_EQ(entry["verdict"], "ok") << entry.dump();
  auto field = [](const Json& entry, const char* name) { return entry[name].get<std::string>(); };
  // Nonce and time stamp change from request to request, so they are taken from the journal and
  // the rest is formatted anew. Equal text then shows that path, headers and digests went out as
  // the formatter writes them.
  EXPECT_EQ(field(journal[0], "raw"), format_signed_request(kSetupServicePort, kSecret, field(journal[0], "nonce"),
                                                            field(journal[0], "ts"), "GET", "/api/gate"));
  EXPECT_EQ(field(journal[1], "raw"), format_signed_request(kSetupServicePort, kSecret, field(journal[1], "nonce"),
                                                            field(journal[1], "ts"), "POST", "/api/window-hidden"));
  EXPECT_EQ(field(journal[2], "raw"),
            format_signed_post_with_os_proof(kSetupServicePort, kSecret, kQuickKey, field(journal[2], "nonce"),
                                             field(journal[2], "ts"), "/api/update/ready", ready_body));
}

TEST(StandInSetupService, FaultModes) {
  struct Case {
    const char* fault;
    SetupServiceOutcome outcome;
    // Connections the journal must hold. Only the clock fault brings a second one, because the
    // client resends once after a clock refusal and then gives up.
    std::size_t requests;
  };
  const auto rejected = SetupServiceOutcome::rejected();
  const Case cases[] = {
      {"upper_mac", rejected, 1},
      {"duplicate_mac", rejected, 1},
      {"wrong_mac", rejected, 1},
      {"garbage", rejected, 1},
      {"oversize", rejected, 1},
      {"no_content", rejected, 1},
      {"clock_always", rejected, 2},
      {"close", SetupServiceOutcome::no_answer(), 1},
      {"silent", SetupServiceOutcome::no_answer(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case has its own service on the same fixed port. The former one is stopped when its
    // loop pass ends, before the next one starts.
    StandInSetupService service(kSecret, scenario({{"fault", c.fault}}));
    SetupServiceStatus status;
    seed(status);
    EXPECT_EQ(
        send_signed_request(kSetupServicePort, kSecret, "GET", "/api/gate", 400ms, {&common::system_clock(), &status}),
        c.outcome);
    // Neither a rejected nor a missing answer may touch the record.
    expect_seeded(status);
    auto journal = service.journal();
    EXPECT_EQ(journal.size(), c.requests);
    // The requests themselves are sound in every case. The fault is in the answer, so the service
    // still journals ok, also for both tries of clock_always.
    for (const auto& entry : journal) EXPECT_EQ(entry["verdict"], "ok") << entry.dump();
  }
}

// The clocks stand 100,000,000,000 ms apart. The first request carries the client's 1700000000000
// and is refused with the verdict clock; the resend carries the service's 1800000000000 and
// passes.
TEST(StandInSetupService, ClockSkewIsMendedByOneResend) {
  common::FakeClock clock(common::WallTime{} + 1'700'000'000'000ms);
  StandInSetupService service(kSecret, scenario({{"clock_ms", 1'800'000'000'000LL}}));
  SetupServiceStatus status;
  EXPECT_EQ(send_signed_request(kSetupServicePort, kSecret, "GET", "/api/state", 5s, {&clock, &status}),
            SetupServiceOutcome::of_phase("done"));
  auto journal = service.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["verdict"], "clock");
  EXPECT_EQ(journal[0]["ts"], "1700000000000");
  EXPECT_EQ(journal[1]["verdict"], "ok");
  EXPECT_EQ(journal[1]["ts"], "1800000000000");
}

TEST(StandInSetupService, AnswersAtAndOverTheCap) {
  // The cap is inclusive: an answer of exactly kSetupAnswerCap bytes is read and verified, and one
  // byte more is rejected.
  const std::pair<std::size_t, SetupServiceOutcome> cases[] = {
      {kSetupAnswerCap, SetupServiceOutcome::of_phase("done")},
      {kSetupAnswerCap + 1, SetupServiceOutcome::rejected()},
  };
  for (const auto& [size, outcome] : cases) {
    SCOPED_TRACE(size);
    StandInSetupService service(kSecret, scenario({{"answer_size", size}}));
    SetupServiceStatus status;
    EXPECT_EQ(
        send_signed_request(kSetupServicePort, kSecret, "GET", "/api/gate", 5s, {&common::system_clock(), &status}),
        outcome);
  }
}

TEST(StandInSetupService, ScriptedPhasesAndAWrongSecret) {
  StandInSetupService service(
      kSecret,
      scenario({{"answers",
                 {{"/api/gate", {{{"step", "welcome"}}, {{"step", "done"}, {"lock", {{"state", "background"}}}}}}}}}));
  SetupServiceStatus status;
  ExchangeEnv env{&common::system_clock(), &status};
  // The script holds two answers. The first call takes welcome, the second is refused for its
  // secret and uses none up, the third gets the second scripted answer, and the fourth gets that
  // one again because the last answer repeats.
  const std::pair<std::string, SetupServiceOutcome> calls[] = {
      {kSecret, SetupServiceOutcome::of_phase("welcome")},
      {std::string(64, 'e'), SetupServiceOutcome::rejected()},
      {kSecret, SetupServiceOutcome::of_phase("background")},
      {kSecret, SetupServiceOutcome::of_phase("background")},
  };
  for (const auto& [secret, outcome] : calls) {
    EXPECT_EQ(send_signed_request(kSetupServicePort, secret, "GET", "/api/gate", 5s, env), outcome);
  }
  // The scripted step is done, yet the phase above is background, because a finished step gives
  // way to the lock state.
  EXPECT_EQ(status.lock_code.load(), kLockBackground);
  auto journal = service.journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[1]["verdict"], "bad_mac");
}

// Sends bytes as they are and reads the reply until the service closes.
std::string exchange_raw(const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSetupServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the connection fails or the bytes go out only in part, so the caller's check
  // of the status line fails with it.
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the service into a failed send; without it SIGPIPE
  // would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    // Ends on 0, when the service closes, and on -1, an error. No timeout is set on the socket, so
    // a service that kept the connection open would hold the test here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(StandInSetupService, ReplayedRequestIsRefused) {
  StandInSetupService service(kSecret, scenario());
  SetupServiceStatus status;
  EXPECT_TRUE(send_signed_request(kSetupServicePort, kSecret, "POST", "/api/quick-unlock", 5s,
                                  {&common::system_clock(), &status})
                  .is_phase());
  auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u);
  // The journal gives the exact bytes of an accepted request, so the resend has a valid digest and
  // only its used nonce speaks against it.
  const std::string raw = journal[0]["raw"].get<std::string>();
  const std::string nonce = journal[0]["nonce"].get<std::string>();
  std::string reply = exchange_raw(raw);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_FALSE(read_verified_answer(kSecret, nonce, reply).has_value());
  journal = service.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["verdict"], "replay");
}

TEST(StandInSetupService, SharesTheLabels) {
  std::string out;
  // Python puts the current folder on its import path for -c, so the cd lets it find
  // setup_service. The quotes keep a path with spaces in one piece.
  const std::string command = "cd '" + (test::source_dir() / "tests/runtime_double").string() +
                              "' && python3 -c 'import setup_service as s; "
                              "print(s.REQUEST_LABEL); print(s.ANSWER_LABEL); print(s.QUICK_UNLOCK_LABEL)'";
  ASSERT_EQ(test::run_shell(command, &out), 0);
  EXPECT_EQ(out, std::string(request_label) + "\n" + std::string(answer_label) + "\n" +
                     std::string(quick_unlock_label) + "\n");
}

}  // namespace
}  // namespace vostrel::sidecar
