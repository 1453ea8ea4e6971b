// What the gate reads and writes as text: the gate script with its ports, the runtime's proof key,
// the gate call handed to the pages, the proof request and digest, and the activity answer.
#include <gtest/gtest.h>

#include <limits>

#include "common/crypto.hpp"
#include "sidecar/gate_script.hpp"
#include "sidecar/server_proof.hpp"
#include "sidecar/ui_activity.hpp"
#include "sidecar/ui_gate.hpp"
#include "sidecar/ui_services.hpp"

namespace vostrel::sidecar {
namespace {

// Compares the gate's text functions and small decision rules with exact expected strings, numbers
// and optionals; no server is started here, and where time matters a fake clock supplies it. Most
// tests walk a table of labelled rows, and the label or the input printed with a mismatch tells
// which row failed. The earlier tests cover what goes into pages and proofs: the gate script, the
// proof key, the gate call, the proof request and its digest. The later ones follow the activity
// check from the gateway's answer through the limit and open-window rules to the decision that
// hands a secret and an open time to a callback. Each test builds its own state, so their order
// does not matter.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa" in
  // "aaa" gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(GateScript, HoldsTheInterfacePortsAndTheGatewayOnce) {
  const std::string script = build_gate_script();
  EXPECT_EQ(quote_ui_ports(), "'5173','5174','5175'");
  // The bracketed list may stand in the script only once, so there is no second port list that
  // could drift away from quote_ui_ports().
  EXPECT_EQ(occurrences(script, "[" + quote_ui_ports() + "]"), 1u);
  EXPECT_EQ(occurrences(script, "port === '8787'"), 1u);
  EXPECT_EQ(occurrences(script, "/*"), 0u) << "a mark was left in the script";
  for (std::string_view name : {"__vostrelGate'", "__vostrelGateOpen'", "/__vostrel/keepalive", "vostrel_ui="})
    EXPECT_GE(occurrences(script, name), 1u) << name;
  // Building twice must give the same text, so nothing random or left over from an earlier build
  // may enter the script.
  EXPECT_EQ(build_gate_script(), script);
}

// The value is trimmed before its length is measured: one space, 31 bytes and one space are 33
// bytes in the file but 31 after trimming, and are refused, while 32 pass. A first prefixed line
// with an unusable value ends the search, so the good 40-byte line after it is not used. The text
// is judged as a whole as well: a single \xff byte on a later line voids a key that is otherwise
// good.
TEST(ProofKey, TheFirstLineWithThePrefixDecidesAlone) {
  const std::string k32(32, 'k');
  const std::string k40(40, 'q');
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {"plain", "VOSTREL_SIDECAR_PROOF=" + k40 + "\n", k40},
      {"among other lines", "A=1\nVOSTREL_SIDECAR_PROOF=" + k40 + "\nB=2", k40},
      {"spaces and CR LF are trimmed", "VOSTREL_SIDECAR_PROOF=  " + k32 + " \r\n", k32},
      {"last line without a line end", "X=1\r\nVOSTREL_SIDECAR_PROOF=" + k32, k32},
      {"31 bytes, then a good line", "VOSTREL_SIDECAR_PROOF=" + std::string(31, 'k') + "\nVOSTREL_SIDECAR_PROOF=" + k40,
       std::nullopt},
      {"empty value", "VOSTREL_SIDECAR_PROOF=\n", std::nullopt},
      {"31 bytes after trimming", "VOSTREL_SIDECAR_PROOF= " + std::string(31, 'k') + " \n", std::nullopt},
      {"prefix not at the line start", " VOSTREL_SIDECAR_PROOF=" + k40, std::nullopt},
      {"another letter case", "vostrel_sidecar_proof=" + k40, std::nullopt},
      {"no such line", "VOSTREL_GATEWAY_HOST=127.0.0.1\n", std::nullopt},
      {"not UTF-8", "VOSTREL_SIDECAR_PROOF=" + k40 + "\n\xff\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proof_key(c.text), c.key) << c.label;
}

// The secret is put between single quotes in script text, so its form must be checked first: 63
// letters and a quote have the right length, yet the quote would end the string early. The shut
// call carries an empty string even when a good secret is passed in.
TEST(GateCall, CarriesTheSecretOnlyWhenOpen) {
  const std::string secret(64, 'a');
  EXPECT_EQ(gate_call_script(true, secret), "window.__vostrelGate&&window.__vostrelGate(true,'" + secret + "');");
  EXPECT_EQ(gate_call_script(false, secret), "window.__vostrelGate&&window.__vostrelGate(false,'');");
  // A secret that could not be the program's own is never written into a page.
  for (std::string bad : {std::string(31, 'a'), std::string(64, 'A'), std::string(63, 'a') + "'", std::string()})
    EXPECT_EQ(gate_call_script(true, bad), std::nullopt) << bad;
  // 32 characters is the shortest secret accepted; the list above refuses 31.
  EXPECT_TRUE(gate_call_script(true, std::string(32, '0')));
}

TEST(ProofText, RequestAndDigestNameThePortsInDecimal) {
  const std::string nonce(32, '7');
  EXPECT_EQ(proof_request(5174, nonce), "GET /sidecar-proof?nonce=" + nonce +
                                            "&peer HTTP/1.1\r\nHost: 127.0.0.1:5174\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(proof_mac("key of the runtime", 8787, nonce, 40001),
            common::hmac_sha256_hex("key of the runtime", "127.0.0.1:8787:" + nonce + ":40001"));
  // Only the last number differs, by one, which shows that it is part of the digested text.
  EXPECT_NE(proof_mac("k", 8787, nonce, 40001), proof_mac("k", 8787, nonce, 40002));
}

// A reading needs status 200, an empty line after the head, and an object in the body with both
// members as unsigned whole numbers. The order of the members and text around the object do not
// matter. 18446744073709551615 still fits 64 bits; one more gives no reading rather than a wrapped
// or capped number.
TEST(UiActivityAnswer, OnlyA200WithTwoWholeNumbersReads) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* label;
    std::string answer;
    std::optional<UiActivity> activity;
  } cases[] = {
      {"plain", ok + R"({"idle_seconds":900,"minutes":10})", UiActivity{900, 10}},
      {"HTTP/1.0", "HTTP/1.0 200 Fine\r\n\r\n{\"minutes\":1,\"idle_seconds\":2}", UiActivity{2, 1}},
      {"text around the object", ok + "data: {\"idle_seconds\":5,\"minutes\":0} end", UiActivity{5, 0}},
      {"largest numbers", ok + "{\"idle_seconds\":18446744073709551615,\"minutes\":18446744073709551615}",
       UiActivity{kMax, kMax}},
      {"status 401", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"idle_seconds\":1,\"minutes\":1}", std::nullopt},
      {"no empty line", "HTTP/1.1 200 OK\r\n{\"idle_seconds\":1,\"minutes\":1}", std::nullopt},
      {"fractional idle", ok + R"({"idle_seconds":12.5,"minutes":1})", std::nullopt},
      {"negative idle", ok + R"({"idle_seconds":-3,"minutes":1})", std::nullopt},
      {"minutes missing", ok + R"({"idle_seconds":3})", std::nullopt},
      {"minutes as text", ok + R"({"idle_seconds":3,"minutes":"1"})", std::nullopt},
      {"past 64 bits", ok + R"({"idle_seconds":18446744073709551616,"minutes":1})", std::nullopt},
      {"braces reversed", ok + "} {", std::nullopt},
      {"not JSON", ok + "{idle}", std::nullopt},
      {"a brace only in the head", "HTTP/1.1 200 {\r\n\r\n}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ui_activity(c.answer), c.activity) << c.label;
}

// The limit is minutes times 60, and reaching it exactly is enough: 10 minutes need 600 seconds of
// both times, so 599 of either fails. Zero minutes is never reached, however long both times are.
// The product must not wrap: kMax times 60 modulo 2^64 is kMax - 59, which an open time of kMax -
// 1 would pass, but that row expects false. With kMax / 60 minutes the product still fits, at kMax
// - 15.
TEST(UiActivityLimit, BothTheIdleAndTheOpenTimeMustReachIt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    UiActivity activity;
    std::uint64_t open_seconds;
    bool reached;
  } cases[] = {
      {{900, 10}, 599, false},    {{900, 10}, 600, true},          {{599, 10}, 5000, false},
      {{600, 10}, 600, true},     {{kMax, 0}, kMax, false},        {{kMax, kMax}, kMax - 1, false},
      {{kMax, kMax}, kMax, true}, {{kMax, kMax / 60}, kMax, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui_idle_reached(c.activity, c.open_seconds), c.reached)
        << c.activity.idle_seconds << " " << c.activity.minutes << " " << c.open_seconds;
}

// The cookie name must match the "vostrel_ui=" that the gate script test looks for.
TEST(UiActivityRequest, CarriesTheCookieForTheGateway) {
  EXPECT_EQ(ui_activity_request(8787, std::string(64, 'b')),
            "GET /ui-activity HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nCookie: vostrel_ui=" + std::string(64, 'b') +
                "\r\nConnection: close\r\n\r\n");
}

// A minimized dashboard still counts as open, but a main window with no flag set does not. For the
// wizard the last flag decides: visible without it is not open, minimized with it is.
TEST(UiOpenWindows, MainAndDashboardCountAndTheWizardOnlyOnAnInterface) {
  using W = WindowVisibility;
  struct Case {
    const char* label;
    std::vector<W> windows;
    bool open;
  } cases[] = {
      {"none", {}, false},
      {"main visible", {{"main", true, false, false}}, true},
      {"dashboard minimized", {{"dashboard", false, true, false}}, true},
      {"main hidden", {{"main", false, false, false}}, false},
      {"wizard on its own page", {{"wizard", true, false, false}}, false},
      {"wizard on an interface", {{"wizard", false, true, true}}, true},
      {"the badge alone", {{"mic-indicator", true, false, false}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_window_open(c.windows), c.open) << c.label;
}

// The record keeps the first moment a window was seen open, and the result is the whole seconds
// since then, rounded down: 599.9 s gives 599. No value means that nothing is open, which differs
// from 0, just opened.
TEST(UiOpenSinceRecord, KeptWhileOpenAndClearedByADecisionThatSeesNone) {
  common::FakeClock clock;
  UiOpenSince since;
  const auto t0 = clock.monotonic_now();
  EXPECT_EQ(note_ui_open(since, true, t0), 0u);
  EXPECT_EQ(note_ui_open(since, true, t0 + std::chrono::milliseconds(599'900)), 599u);
  EXPECT_EQ(note_ui_open(since, true, t0 + std::chrono::seconds(600)), 600u);
  EXPECT_EQ(note_ui_open(since, false, t0 + std::chrono::seconds(601)), std::nullopt);
  EXPECT_FALSE(since.since);
  // Counting starts afresh after the gap, so this is 0 and not the 700 seconds since the first
  // opening.
  EXPECT_EQ(note_ui_open(since, true, t0 + std::chrono::seconds(700)), 0u);
  reset_ui_open_since(since);
  EXPECT_FALSE(since.since);
}

// The round number, the proofs, a pending secret write and the phase are all settled before the
// open record may change. A round that fails one of these leaves the record as it was, even on a
// tenth pass.
TEST(UiActivityDecision, EveryTenthAllProvenRoundWhileDoneAndAWindowIsOpen) {
  common::FakeClock clock;
  struct Case {
    const char* label;
    UiGateRound round;
    bool done;
    bool window_open;
    bool starts;
    // True for the rounds that get as far as looking at the windows.
    bool since_touched;
  } cases[] = {
      {"tenth round", {.pass = 10, .all_proven = true}, true, true, true, true},
      {"twentieth round", {.pass = 20, .all_proven = true}, true, true, true, true},
      {"ninth round", {.pass = 9, .all_proven = true}, true, true, false, false},
      {"not all proven", {.pass = 10, .all_proven = false}, true, true, false, false},
      {"secret still to write", {.pass = 10, .all_proven = true, .write_failed = true}, true, true, false, false},
      {"phase not done", {.pass = 10, .all_proven = true}, false, true, false, false},
      {"no window open", {.pass = 10, .all_proven = true}, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UiOpenSince since;
    // Opened 42 seconds ago, so a started check must report 42; a record restarted by the decision
    // would report 0.
    since.since = clock.monotonic_now() - std::chrono::seconds(42);
    std::vector<std::pair<std::string, std::uint64_t>> started;
    UiGateRound round = c.round;
    round.secret = std::string(64, 'c');
    ui_activity_decision(
        round, since,
        {.gate_done = [&] { return c.done; },
         .window_states =
             [&] {
               return std::vector<WindowVisibility>{{"main", c.window_open, false, false}};
             },
         .start_check = [&](std::string secret, std::uint64_t open) { started.emplace_back(secret, open); },
         .clock = &clock});
    if (c.starts) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], std::make_pair(std::string(64, 'c'), std::uint64_t{42}));
    } else {
      EXPECT_TRUE(started.empty());
    }
    // The left side is true when the record was cleared or moved. The right side is true only for
    // "no window open", since a round that finds an open window keeps the old start.
    EXPECT_EQ(!since.since.has_value() || *since.since != clock.monotonic_now() - std::chrono::seconds(42),
              c.since_touched && !c.window_open);
  }
}

}  // namespace
}  // namespace vostrel::sidecar
