// The setup-service state: how an answer's members become the lock code, the phase, the update
// members and the OAuth client ids, and that every verified answer replaces all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sidecar/setup_service_state.hpp"

namespace vostrel::sidecar {
namespace {

using common::Json;

Json parse(const char* text) { return Json::parse(text); }

// An empty phase and a missing one differ: a step of "" gives the phase "", while a step that
// isn't a string gives nullopt.
struct LockCase {
  const char* answer;
  LockCode lock_code;
  std::optional<std::string> phase;
};

// Only a step of done lets the lock state name the phase, so sign-in with an open lock gives
// kLockOpen but the phase sign-in. Lock states match by exact case, and an unknown or malformed
// one counts as locked. With no lock member, a text step still gives kLockLocked; with neither,
// the code is kLockNone.
TEST(SetupServiceState, LockCodeAndPhaseFollowLockStateAndStep) {
  const LockCase cases[] = {
      {R"({"step":"done","lock":{"state":"open"}})", kLockOpen, "done"},
      {R"({"step":"done","lock":{"state":"Open"}})", kLockLocked, "locked"},
      {R"({"step":"done","lock":{"state":"background"}})", kLockBackground, "background"},
      {R"({"step":"done","lock":{"state":"locking"}})", kLockLocked, "locking"},
      {R"({"step":"done","lock":{"state":"unlocking"}})", kLockLocked, "unlocking"},
      {R"({"step":"done","lock":{"state":"locked"}})", kLockLocked, "locked"},
      {R"({"step":"done","lock":{"state":"frozen"}})", kLockLocked, "locked"},
      {R"({"step":"done","lock":{"state":7}})", kLockLocked, "locked"},
      {R"({"step":"done","lock":"open"})", kLockLocked, "locked"},
      {R"({"step":"done"})", kLockLocked, "locked"},
      {R"({"step":"sign-in"})", kLockLocked, "sign-in"},
      {R"({"step":""})", kLockLocked, ""},
      {R"({"step":"sign-in","lock":{"state":"open"}})", kLockOpen, "sign-in"},
      {R"({"step":3})", kLockNone, std::nullopt},
      {R"({"lock":{"state":"open"}})", kLockOpen, std::nullopt},
      {R"({})", kLockNone, std::nullopt},
      {R"(null)", kLockNone, std::nullopt},
      {R"(["step","done"])", kLockNone, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Json answer = parse(c.answer);
    EXPECT_EQ(lock_code_of_answer(answer), c.lock_code);
    EXPECT_EQ(answer_phase(answer), c.phase);
  }
}

// The rows fix the rule at its edges: 64 bytes pass and 65 don't; letters, digits, dot, hyphen and
// plus are taken, but a leading dot isn't. Space, slash, underscore and non-ASCII bytes fail, and
// the newline row shows that the last byte is checked too.
TEST(SetupServiceState, VersionTextRule) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3", true},
      {"2.0.0-rc.1+build.5", true},
      {"v10", true},
      {"a", true},
      {std::string(64, '7'), true},
      {std::string(65, '7'), false},
      {"", false},
      {".1.2", false},
      {"1.2 3", false},
      {"1/2", false},
      {"1_2", false},
      {"1.2\n", false},
      {"1.\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_version_text(text), valid);
  }
}

struct StoreCase {
  const char* answer;
  bool status_ok;
  bool offer;
  std::optional<std::string> approved;
  std::optional<std::string> known;
};

// Only the JSON value true sets a flag; 1 and "true" leave it off. Each member is judged by
// itself, so a version of 3 doesn't cost the valid approved text in the same object.
TEST(SetupServiceState, StatusAndUpdateMembersTakeOnlyExactValues) {
  const StoreCase cases[] = {
      {R"({"status_ok":true,"update":{"offer":true,"approved":"1.4.0","version":"1.4.0"}})", true, true, "1.4.0",
       "1.4.0"},
      {R"({"status_ok":1,"update":{"offer":1}})", false, false, std::nullopt, std::nullopt},
      {R"({"status_ok":"true","update":{"offer":"true"}})", false, false, std::nullopt, std::nullopt},
      {R"({"update":{"approved":".1.4","version":"1.4 beta"}})", false, false, std::nullopt, std::nullopt},
      {R"({"update":{"approved":"2.0.0-rc.1+build.7","version":3}})", false, false, "2.0.0-rc.1+build.7", std::nullopt},
      {R"({"update":"1.4.0"})", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SetupServiceStatus status;
    store_status_and_update(parse(c.answer), status);
    EXPECT_EQ(status.status_ok.load() != 0, c.status_ok);
    EXPECT_EQ(status.update_offer_flag.load() != 0, c.offer);
    EXPECT_EQ(copy_approved_update_version(status), c.approved);
    EXPECT_EQ(copy_known_update_version(status), c.known);
  }
  SetupServiceStatus status;
  // One character over the limit of 64: the store applies the text rule and keeps nothing, not a
  // shortened version.
  Json long_version = {{"update", {{"approved", std::string(65, '1')}}}};
  store_status_and_update(long_version, status);
  EXPECT_EQ(copy_approved_update_version(status), std::nullopt);
}

// Each id stands alone: a bad one reads as absent and leaves the other. The length limit is 256,
// so the same text with one more character is refused, as are an empty text, a number, and text
// with a space or slash.
TEST(SetupServiceState, OAuthClientIdsAreCheckedOneByOne) {
  const std::string longest(256, 'a');
  const std::pair<Json, OAuthClientIds> cases[] = {
      {Json::parse(R"({"oauth_client_ids":{"google_calendar":"123-abc.apps_x~y","microsoft":"a b"}})"),
       {"123-abc.apps_x~y", std::nullopt}},
      {Json{{"oauth_client_ids", {{"google_calendar", longest}, {"microsoft", longest + "a"}}}},
       {longest, std::nullopt}},
      {Json::parse(R"({"oauth_client_ids":{"google_calendar":"","microsoft":"ms-id"}})"), {std::nullopt, "ms-id"}},
      {Json::parse(R"({"oauth_client_ids":{"google_calendar":42,"microsoft":"x/y"}})"), {}},
      {Json::parse(R"({"oauth_client_ids":["g","m"]})"), {}},
      {Json(), {}},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer.dump());
    SetupServiceStatus status;
    // read_oauth_client_ids withholds both ids unless the code is open or background, so without
    // this line the good ids would read as absent too.
    status.lock_code.store(kLockOpen);
    store_oauth_client_ids(answer, status);
    EXPECT_EQ(read_oauth_client_ids(status), expected);
  }
}

TEST(SetupServiceState, OAuthClientIdsAreWithheldUnlessOpenOrBackground) {
  SetupServiceStatus status;
  store_oauth_client_ids(Json::parse(R"({"oauth_client_ids":{"google_calendar":"g","microsoft":"m"}})"), status);
  // Codes 2 and 3 show the ids. Codes 4 and 255 don't, so the reader must test for exact codes and
  // not for anything from 2 up.
  const std::pair<LockCode, bool> cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {255, false}};
  for (const auto& [code, shown] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    status.lock_code.store(code);
    OAuthClientIds expected = shown ? OAuthClientIds{"g", "m"} : OAuthClientIds{};
    EXPECT_EQ(read_oauth_client_ids(status), expected);
  }
}

// Each row follows the one before on the same record: a member the next answer lacks is reset,
// never kept from an earlier answer.
TEST(SetupServiceState, EveryVerifiedAnswerReplacesEveryMember) {
  struct Row {
    const char* answer;
    LockCode lock_code;
    bool status_ok, offer, quick_asked;
    std::optional<std::string> approved, known;
    // What a reader gets, not what is stored: the fourth row carries two ids but expects none,
    // because its step without a lock leaves the code at kLockLocked.
    OAuthClientIds ids;
  };
  // The first row fills every member. The second lacks status_ok, approved and the Google id, so
  // each falls back while the new version 1.6.0 comes in. The third has quick_asked as 1, which
  // doesn't count as true, and null clears everything at the end.
  const Row rows[] = {
      {R"({"step":"done","lock":{"state":"open"},"status_ok":true,"quick_asked":true,
          "update":{"offer":true,"approved":"1.5.0","version":"1.5.0"},
          "oauth_client_ids":{"google_calendar":"g-1","microsoft":"m-1"}})",
       kLockOpen,
       true,
       true,
       true,
       "1.5.0",
       "1.5.0",
       {"g-1", "m-1"}},
      {R"({"step":"done","lock":{"state":"background"},"update":{"version":"1.6.0"},
          "oauth_client_ids":{"microsoft":"m-2"}})",
       kLockBackground,
       false,
       false,
       false,
       std::nullopt,
       "1.6.0",
       {std::nullopt, "m-2"}},
      {R"({"step":"done","lock":{"state":"open"},"quick_asked":1})",
       kLockOpen,
       false,
       false,
       false,
       std::nullopt,
       std::nullopt,
       {}},
      {R"({"step":"unlock","quick_asked":true,"status_ok":true,"update":{"approved":"1.7.0"},
          "oauth_client_ids":{"google_calendar":"g-3","microsoft":"m-3"}})",
       kLockLocked,
       true,
       false,
       true,
       "1.7.0",
       std::nullopt,
       {}},
      {R"(null)", kLockNone, false, false, false, std::nullopt, std::nullopt, {}},
  };
  // One record serves all rows; a new one in each pass would hide a member that wasn't reset.
  SetupServiceStatus status;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    refresh_setup_service_status(Json::parse(row.answer), status);
    EXPECT_EQ(status.lock_code.load(), row.lock_code);
    EXPECT_EQ(status.status_ok.load() != 0, row.status_ok);
    EXPECT_EQ(status.update_offer_flag.load() != 0, row.offer);
    EXPECT_EQ(status.quick_unlock_asked.load() != 0, row.quick_asked);
    EXPECT_EQ(copy_approved_update_version(status), row.approved);
    EXPECT_EQ(copy_known_update_version(status), row.known);
    EXPECT_EQ(read_oauth_client_ids(status), row.ids);
  }
  // The ids stored while locked are kept and show once the account opens.
  refresh_setup_service_status(Json::parse(R"({"step":"unlock","oauth_client_ids":{"google_calendar":"g-4"}})"),
                               status);
  // Only the lock code changes here, so "g-4" must have been stored by the refresh while locked.
  status.lock_code.store(kLockOpen);
  EXPECT_EQ(read_oauth_client_ids(status), (OAuthClientIds{"g-4", std::nullopt}));
}

// Exchanges on several threads refresh the record while others read it: every text read is one
// an answer carried, never a mix of two.
TEST(SetupServiceState, ConcurrentRefreshAndReads) {
  // The texts differ in length as well as content, such as "1.0.0" and "22.0.0-rc.22", or Google
  // ids of 3 and 34 characters, so a mixed read can be told from both.
  const Json answers[] = {
      Json::parse(R"({"step":"done","lock":{"state":"open"},"update":{"approved":"1.0.0","version":"1.0.0"},
                     "oauth_client_ids":{"google_calendar":"g-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","microsoft":"m-a"}})"),
      Json::parse(
          R"({"step":"done","lock":{"state":"background"},"update":{"approved":"22.0.0-rc.22","version":"22.0.0"},
                     "oauth_client_ids":{"google_calendar":"g-b","microsoft":"m-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}})"),
  };
  SetupServiceStatus status;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      // Each writer alternates the two answers, and w shifts the start: writers 0 and 2 begin with
      // the first, writer 1 with the second. That helps different texts meet in the record.
      for (int i = 0; i < 2'000; ++i) refresh_setup_service_status(answers[(i + w) % 2], status);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto approved = copy_approved_update_version(status);
        if (approved && *approved != "1.0.0" && *approved != "22.0.0-rc.22") ++bad;
        auto known = copy_known_update_version(status);
        if (known && *known != "1.0.0" && *known != "22.0.0") ++bad;
        auto ids = read_oauth_client_ids(status);
        if (ids.google_calendar && ids.google_calendar->size() != 3 && ids.google_calendar->size() != 34) ++bad;
        if (status.lock_code.load() > kLockOpen) ++bad;
      }
    });
  }
  // Threads 0 to 2 write and the rest read. The writers are joined first so the readers keep going
  // until the last refresh, and stop is set before the readers are joined, since their loops end
  // on nothing else.
  for (int w = 0; w < 3; ++w) threads[static_cast<std::size_t>(w)].join();
  stop.store(true);
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vostrel::sidecar
