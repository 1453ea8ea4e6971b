// Whole exchanges against scripted servers on ephemeral ports: what is believed, what is not,
// the clock answer and its one resend, the deadline and the answer cap.
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.hpp"
#include "sidecar/signed/scripted_server.hpp"
#include "sidecar/signed_client.hpp"

namespace vostrel::sidecar {
namespace {

using namespace std::chrono_literals;
using test::closed_port;
using test::header_value;
using test::ScriptedReply;
using test::ScriptedServer;

// The client calls and signed_reply share this key unless a case passes another, so a refusal
// comes from what that case alters.
const std::string kSecret = "5f0525d86af6bd8e60a54bdf617f8d28a3a1604f53194ff2fa2ef2011b40f9e1";
// Read as an answer, this gives the phase done, an open lock and status_ok 1. Only the
// google_calendar id is present, so the second client id comes back as nullopt.
const std::string kOpenBody =
    R"({"lock":{"state":"open"},"oauth_client_ids":{"google_calendar":"g-id"},"status_ok":true,"step":"done"})";

// Content-Length is counted from the body here, so a reply is well framed unless a case writes its
// text by hand.
std::string http_reply(const std::string& status_line, const std::vector<std::string>& headers,
                       const std::string& body) {
  std::string text = status_line + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The digest covers the nonce taken from the request, the status and the body, so a reply fits the
// one request it answers. The status goes into both the digest and the status line: passing 201
// gives an answer whose two parts agree with each other, yet is still not a 200.
std::string signed_reply(const std::string& request, const std::string& body, std::uint16_t status = 200,
                         const std::string& key = kSecret) {
  const std::string mac = answer_mac(key, header_value(request, "x-vostrel-nonce"), status, body);
  const std::string line = status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 " + std::to_string(status) + " Status";
  return http_reply(line, {"x-vostrel-mac: " + mac}, body);
}

// The time goes in as a bare JSON number and the digest is made for status 401, the form that
// read_clock_answer accepts.
std::string clock_reply(const std::string& request, std::uint64_t now) {
  return signed_reply(request, R"({"error":"clock","now":)" + std::to_string(now) + "}", 401);
}

// An earlier answer's state, so that a test can see that a refused answer changed nothing.
void seed(SetupServiceStatus& status) {
  status.lock_code.store(kLockOpen);
  status.status_ok.store(1);
  status.update_offer_flag.store(1);
  status.quick_unlock_asked.store(1);
  status.approved_update_version = "9.9.9";
  status.known_update_version = "9.9.8";
  // kOpenBody also carries an open lock and status_ok true, so those two would look the same after
  // a wrongly believed answer. These ids differ from its g-id and would give it away.
  status.oauth_client_ids = {"seed-g", "seed-m"};
}

// Checks the values that seed stores, so the two functions must be changed together. A field set
// in seed but not compared here could be overwritten without a test noticing.
void expect_seeded(const SetupServiceStatus& status) {
  EXPECT_EQ(status.lock_code.load(), kLockOpen);
  EXPECT_EQ(status.status_ok.load(), 1);
  EXPECT_EQ(status.update_offer_flag.load(), 1);
  EXPECT_EQ(status.quick_unlock_asked.load(), 1);
  EXPECT_EQ(copy_approved_update_version(status), "9.9.9");
  EXPECT_EQ(copy_known_update_version(status), "9.9.8");
  EXPECT_EQ(read_oauth_client_ids(status), (OAuthClientIds{"seed-g", "seed-m"}));
}

// Gives back the outcome alone; what the answer did to the state is seen through the status that
// env points to. Tests of the deadline and of the size pass their own limit.
SetupServiceOutcome get_gate(std::uint16_t port, const ExchangeEnv& env, Millis limit = 2'000ms) {
  return send_signed_request(port, kSecret, "GET", "/api/gate", limit, env);
}

TEST(SignedExchange, VerifiedGetAndPostRefreshTheState) {
  ScriptedServer server(
      [](const std::string& request, int) { return ScriptedReply{signed_reply(request, kOpenBody)}; });
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // A new status for each method, so that the values checked after the POST cannot be left over
    // from the GET.
    SetupServiceStatus status;
    ExchangeEnv env{&common::system_clock(), &status};
    EXPECT_EQ(send_signed_request(server.port(), kSecret, method, "/api/state", 2'000ms, env),
              SetupServiceOutcome::of_phase("done"));
    EXPECT_EQ(status.lock_code.load(), kLockOpen);
    EXPECT_EQ(status.status_ok.load(), 1);
    EXPECT_EQ(read_oauth_client_ids(status), (OAuthClientIds{"g-id", std::nullopt}));
  }
  // One server took both exchanges in turn, so the list holds the GET first and the POST second.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/state HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[1].starts_with("POST /api/state HTTP/1.1\r\n"));
  // A POST for which the caller gives no body still sends the empty JSON object.
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n{}"));
  // Each exchange needs its own nonce, since the answer's digest is tied to it; a repeated one
  // would let an old answer pass for a new one.
  EXPECT_NE(header_value(requests[0], "x-vostrel-nonce"), header_value(requests[1], "x-vostrel-nonce"));
}

TEST(SignedExchange, UnbelievableAnswersChangeNothing) {
  // The array holds a NUL after its first four bytes, so the case below builds its string from
  // sizeof minus the terminator; from the pointer alone it would stop there. The text does contain
  // an empty line, so it has an end of head but no valid status line.
  static constexpr char kGarbage[] = "\x16\x03\x01\x02\x00 garbage\r\n\r\n{";
  struct Case {
    const char* name;
    // The reply is built from the request because a right digest needs the nonce that the client
    // has just made up.
    std::function<std::string(const std::string&)> reply;
    SetupServiceOutcome outcome;
  };
  const auto rejected = SetupServiceOutcome::rejected();
  // Apart from the last three, the cases carry a correctly computed digest with one thing wrong
  // around it, so each shows a separate check. The last row differs in outcome: not one byte
  // arrived, so it counts as no answer and not as a refused one.
  const Case cases[] = {
      {"upper-case digest",
       [](const std::string& r) {
         std::string mac = answer_mac(kSecret, header_value(r, "x-vostrel-nonce"), 200, kOpenBody);
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return http_reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + mac}, kOpenBody);
       },
       rejected},
      {"first of two digests wrong",
       [](const std::string& r) {
         std::string mac = answer_mac(kSecret, header_value(r, "x-vostrel-nonce"), 200, kOpenBody);
         // The false digest has the right length and only hex digits, so it fails on its value and
         // not on its form. It stands under a differently cased name, which shows that the first
         // match in any case decides and that the right digest after it is not tried.
         return http_reply("HTTP/1.1 200 OK", {"X-Vostrel-Mac: " + std::string(64, 'a'), "x-vostrel-mac: " + mac},
                           kOpenBody);
       },
       rejected},
      {"signed with another secret",
       [](const std::string& r) { return signed_reply(r, kOpenBody, 200, std::string(64, '0')); }, rejected},
      {"signed for the wrong status", [](const std::string& r) { return signed_reply(r, kOpenBody, 201); }, rejected},
      {"signed 204 without body", [](const std::string& r) { return signed_reply(r, "", 204); }, rejected},
      {"trailing space on the status line",
       [](const std::string& r) {
         // The digest covers the status number but not the text of the status line, so it is right
         // here and the added space alone causes the refusal.
         return http_reply(
             "HTTP/1.1 200 OK ",
             {"x-vostrel-mac: " + answer_mac(kSecret, header_value(r, "x-vostrel-nonce"), 200, kOpenBody)}, kOpenBody);
       },
       rejected},
      {"signed body without step", [](const std::string& r) { return signed_reply(r, R"({"lock":{"state":"open"}})"); },
       rejected},
      {"signed body not json", [](const std::string& r) { return signed_reply(r, "step=done"); }, rejected},
      {"signed body not utf-8", [](const std::string& r) { return signed_reply(r, "{\"step\":\"\xff\"}"); }, rejected},
      {"signed clock answer with now 0",
       [](const std::string& r) { return signed_reply(r, R"({"error":"clock","now":0})", 401); }, rejected},
      {"garbage", [](const std::string&) { return std::string(kGarbage, sizeof kGarbage - 1); }, rejected},
      {"head without end", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n"); }, rejected},
      {"closed without a byte", [](const std::string&) { return std::string(); }, SetupServiceOutcome::no_answer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string& request, int) { return ScriptedReply{c.reply(request)}; });
    SetupServiceStatus status;
    seed(status);
    EXPECT_EQ(get_gate(server.port(), {&common::system_clock(), &status}), c.outcome);
    expect_seeded(status);
    // A refused answer must not be followed by a resend. This matters most for the clock answer
    // with now 0, which is signed but out of range and so must not be treated as a clock answer.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(SignedExchange, ClockAnswerGivesOneResendWithTheServersTime) {
  common::FakeClock clock(common::WallTime{} + 1'700'000'000'000ms);
  ScriptedServer server([](const std::string& request, int index) {
    // The index counts connections over the server's whole life, so only the very first request is
    // told that its clock is wrong.
    if (index == 0) return ScriptedReply{clock_reply(request, 1'800'000'000'000ULL)};
    return ScriptedReply{signed_reply(request, kOpenBody)};
  });
  SetupServiceStatus status;
  EXPECT_EQ(get_gate(server.port(), {&clock, &status}), SetupServiceOutcome::of_phase("done"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_value(requests[0], "x-vostrel-ts"), "1700000000000");
  // The local clock stands at 1700000000000 and the server says 1800000000000, an offset of
  // 100000000000 ms. The fake clock does not move in between, so the resend carries exactly the
  // server's time.
  EXPECT_EQ(header_value(requests[1], "x-vostrel-ts"), "1800000000000");
  // The resend is a new request with a new nonce, not the old text with another time.
  EXPECT_NE(header_value(requests[0], "x-vostrel-nonce"), header_value(requests[1], "x-vostrel-nonce"));
  EXPECT_EQ(status.lock_code.load(), kLockOpen);

  // The offset lives for one exchange only: the next one starts from the local clock again.
  EXPECT_EQ(get_gate(server.port(), {&clock, &status}), SetupServiceOutcome::of_phase("done"));
  // The third request has index 2, so the server accepts it whatever its time; the stamp below is
  // what shows that the offset was dropped.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(header_value(server.requests()[2], "x-vostrel-ts"), "1700000000000");
}

TEST(SignedExchange, ClockAnswerEveryTimeGivesTwoRequestsThenRejected) {
  common::FakeClock clock(common::WallTime{} + 1'700'000'000'000ms);
  ScriptedServer server([](const std::string& request, int index) {
    // The two clock answers differ by 1 ms, 1600000000000 and then 1600000000001, so each request
    // can be matched to the answer that caused it. This time the server is behind the local clock,
    // so the offset is negative.
    return ScriptedReply{clock_reply(request, 1'600'000'000'000ULL + static_cast<std::uint64_t>(index))};
  });
  SetupServiceStatus status;
  seed(status);
  EXPECT_EQ(get_gate(server.port(), {&clock, &status}), SetupServiceOutcome::rejected());
  auto requests = server.requests();
  // The second clock answer is not followed, which keeps a server that always complains about the
  // clock from causing an endless loop.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_value(requests[1], "x-vostrel-ts"), "1600000000000");
  expect_seeded(status);
}

TEST(SignedExchange, SilentServerEndsAtTheDeadline) {
  struct Case {
    const char* name;
    std::string sent_first;
    // Whether a single byte arrived decides the outcome: none gives no_answer, while a head that
    // breaks off gives rejected.
    SetupServiceOutcome outcome;
  };
  const Case cases[] = {
      {"nothing at all", "", SetupServiceOutcome::no_answer()},
      {"half a head", "HTTP/1.1 200 OK\r\nx-vostrel-mac: ", SetupServiceOutcome::rejected()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The true is hold_open: the server keeps the connection open after sending, so the client has
    // to stop by its own limit and not because the other end closed.
    ScriptedServer server([&](const std::string&, int) { return ScriptedReply{c.sent_first, true}; });
    SetupServiceStatus status;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get_gate(server.port(), {&common::system_clock(), &status}, 300ms), c.outcome);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound lies 10 ms under the 300 ms limit and the upper one far above it, so an
    // early return or a hang is caught without relying on exact timing.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(SignedExchange, DeadlineIsReadFromTheInjectedClock) {
  // The fake clock never moves, so a zero limit has passed before the first read.
  common::FakeClock clock;
  ScriptedServer server(
      [](const std::string& request, int) { return ScriptedReply{signed_reply(request, kOpenBody)}; });
  SetupServiceStatus status;
  EXPECT_EQ(get_gate(server.port(), {&clock, &status}, 0ms), SetupServiceOutcome::no_answer());
  // The client may return before the server thread has recorded the request, so this waits for it.
  // It also shows that the request is still sent when the limit is zero; only the reading is given
  // up.
  EXPECT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(status.lock_code.load(), kLockNone);
}

// A signed answer padded so that the whole reply is exactly size bytes.
std::string reply_of_size(const std::string& request, std::size_t size) {
  std::size_t pad = 0;
  std::string out;
  // Padding also changes the number of digits in Content-Length, so one correction is not enough.
  // For 4194304 bytes the unpadded reply has 164, so pad becomes 4194140; the length then grows
  // from 2 to 7 digits, the reply is 5 bytes too long, and pad drops to 4194135, which fits. If no
  // pass hits the size, the last try is returned, so callers must check it.
  for (int i = 0; i < 8; ++i) {
    out = signed_reply(request, R"({"pad":")" + std::string(pad, 'x') + R"(","step":"ready"})");
    if (out.size() == size) break;
    pad = pad + size - out.size();
  }
  return out;
}

TEST(SignedExchange, AnswerCap) {
  // The cap includes its own value and counts the whole reply, head and digest line included:
  // exactly kSetupAnswerCap bytes are accepted and one more is refused, though the digest is
  // right.
  const std::pair<std::size_t, SetupServiceOutcome> cases[] = {
      {kSetupAnswerCap - 1, SetupServiceOutcome::of_phase("ready")},
      {kSetupAnswerCap, SetupServiceOutcome::of_phase("ready")},
      {kSetupAnswerCap + 1, SetupServiceOutcome::rejected()},
      {kSetupAnswerCap + 4'096, SetupServiceOutcome::rejected()},
      {4 * 1024 * 1024, SetupServiceOutcome::rejected()},
  };
  for (const auto& [size, outcome] : cases) {
    SCOPED_TRACE(size);
    ScriptedServer server([size](const std::string& request, int) {
      auto reply = reply_of_size(request, size);
      // Without this check a reply of the wrong size could land on the other side of the cap and
      // the case would prove nothing.
      EXPECT_EQ(reply.size(), size);
      return ScriptedReply{reply};
    });
    SetupServiceStatus status;
    // The exchange's time limit runs on a clock that stands still, and each read may wait long:
    // only the answer's size decides here, never how long a busy machine takes to make 4 MiB.
    common::FakeClock clock;
    EXPECT_EQ(get_gate(server.port(), {&clock, &status}, 60'000ms), outcome);
  }
}

TEST(SignedExchange, NoAnswerWithoutAConnectionOrBefore1970) {
  SetupServiceStatus status;
  EXPECT_EQ(get_gate(closed_port(), {&common::system_clock(), &status}), SetupServiceOutcome::no_answer());

  // One millisecond before the epoch is the nearest time that would need a negative stamp.
  common::FakeClock before_1970(common::WallTime{} - 1ms);
  ScriptedServer server(
      [](const std::string& request, int) { return ScriptedReply{signed_reply(request, kOpenBody)}; });
  EXPECT_EQ(get_gate(server.port(), {&before_1970, &status}), SetupServiceOutcome::no_answer());
  // The exchange ends before anything is sent, so the running server sees no request at all.
  EXPECT_TRUE(server.requests().empty());

  common::FakeClock at_1970(common::WallTime{});
  // The epoch itself is still allowed and is sent as 0, so the limit lies exactly between -1 ms
  // and 0.
  EXPECT_EQ(get_gate(server.port(), {&at_1970, &status}), SetupServiceOutcome::of_phase("done"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(header_value(server.requests()[0], "x-vostrel-ts"), "0");
}

TEST(SignedExchange, PostWithProofCarriesItsBodyAndProof) {
  const std::string quick_key(64, 'c');
  const std::string body = R"({"availability":"available"})";
  ScriptedServer server([](const std::string& request, int) {
    // The step says done but the lock state is background, and the phase reported below is
    // background: the lock state takes precedence here.
    return ScriptedReply{signed_reply(request, R"({"step":"done","lock":{"state":"background"},"quick_asked":true})")};
  });
  SetupServiceStatus status;
  EXPECT_EQ(send_signed_post_with_os_proof(server.port(), kSecret, quick_key, "/api/os-auth", body, 2'000ms,
                                           {&common::system_clock(), &status}),
            SetupServiceOutcome::of_phase("background"));
  EXPECT_EQ(status.lock_code.load(), kLockBackground);
  EXPECT_EQ(status.quick_unlock_asked.load(), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  const std::string nonce = header_value(request, "x-vostrel-nonce");
  // The proof is made from the nonce of this same request, under the quick key and not the shared
  // secret.
  EXPECT_EQ(header_value(request, "x-vostrel-os-auth"), os_auth_proof(quick_key, nonce));
  EXPECT_EQ(header_value(request, "Content-Length"), std::to_string(body.size()));
  // The digest is worked out again from the nonce and time actually sent. It covers the content
  // type and the caller's body, but the proof is not among its inputs.
  EXPECT_EQ(header_value(request, "x-vostrel-mac"), request_mac(kSecret, nonce, header_value(request, "x-vostrel-ts"),
                                                                "POST", "/api/os-auth", "application/json", body));
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
}

TEST(PostUntilSettled, RepeatsUntilAPhaseOtherThanDone) {
  common::FakeClock clock;
  ScriptedServer server([](const std::string& request, int index) {
    // The first three replies each call for another try for a different reason: a believed done,
    // an answer that is refused, and a connection closed without a byte. The fourth still has the
    // step done, but its locked state ends the loop.
    switch (index) {
      case 0: return ScriptedReply{signed_reply(request, kOpenBody)};
      case 1: return ScriptedReply{"garbage"};
      case 2: return ScriptedReply{""};
      default: return ScriptedReply{signed_reply(request, R"({"step":"done","lock":{"state":"locked"}})")};
    }
  });
  SetupServiceStatus status;
  const auto started = clock.monotonic_now();
  EXPECT_EQ(post_until_settled(server.port(), kSecret, "/api/window-hidden", 2'000ms, 10, {&clock, &status}),
            (SettleOutcome{.attempts = 4, .settled = true}));
  // Four attempts have three pauses between them, so 6 s means 2 s each. They pass on the fake
  // clock, so the test does not really wait.
  EXPECT_EQ(clock.monotonic_now() - started, 6s);
  EXPECT_EQ(status.lock_code.load(), kLockLocked);
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.starts_with("POST /api/window-hidden HTTP/1.1\r\n"));
    EXPECT_TRUE(request.ends_with("\r\n\r\n{}"));
  }
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(PostUntilSettled, GivesUpAfterItsAttemptsWhenTheServiceKeepsSayingDoneOrNeverAnswers) {
  const struct {
    const char* name;
    std::function<ScriptedReply(const std::string&)> reply;
  } cases[] = {
      {"done every time", [](const std::string& request) { return ScriptedReply{signed_reply(request, kOpenBody)}; }},
      {"never a believable answer", [](const std::string&) { return ScriptedReply{"garbage"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::FakeClock clock;
    ScriptedServer server([&](const std::string& request, int) { return c.reply(request); });
    SetupServiceStatus status;
    const auto started = clock.monotonic_now();
    // A believed done and an unbelievable answer use up attempts alike, and running out gives
    // settled = false with the full count of 3.
    EXPECT_EQ(post_until_settled(server.port(), kSecret, "/api/window-hidden", 2'000ms, 3, {&clock, &status}),
              (SettleOutcome{.attempts = 3, .settled = false}));
    EXPECT_EQ(server.requests().size(), 3u);
    // Two pauses between three attempts, none after the last.
    EXPECT_EQ(clock.monotonic_now() - started, 4s);
  }
}

}  // namespace
}  // namespace vostrel::sidecar
