// The browser hand-off from the windows' new-window requests on the headless backend: what the
// recording opener receives for the page each window shows and the client ids the setup service
// announced, and that nothing else reaches it.
#include <gtest/gtest.h>

#include <set>

#include "common/json.hpp"
#include "shell/windows/browser_handoff.hpp"
#include "shell/windows/routing_fixture.hpp"
#include "sidecar/setup_service_state.hpp"
#include "support/recording_opener.hpp"

namespace vostrel::shell {
namespace {

using Calls = std::multiset<std::vector<std::string>>;

const std::string kRedirect = "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback";
const std::string kCalendar =
    "https://accounts.google.com/o/oauth2/v2/auth?client_id=cal-id&response_type=code&state=s1&redirect_uri=" +
    kRedirect +
    "&scope=email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events&code_challenge_method=S256"
    "&code_challenge=c1&login_hint=a%40b.c";
const std::string kSpotify =
    "https://accounts.spotify.com/authorize?client_id=sp&response_type=code&state=s1"
    "&redirect_uri=" +
    kRedirect + "&scope=user-read-recently-played";

// What a verified setup-service answer leaves in the process-wide state.
void setup_service_says(test::RoutedShell& s, const char* lock) {
  sidecar::refresh_setup_service_status(
      common::Json::parse(std::string(R"({"step":"done","lock":{"state":")") + lock +
                          R"("},"oauth_client_ids":{"google_calendar":"cal-id","microsoft":"ms-id"}})"),
      s.state->sidecar.setup_status);
}

TEST(BrowserHandoff, OnlyAdmittedAddressesReachTheOpener) {
  vostrel::test::RecordingOpener opener;
  test::RoutedShell s;
  s.context->browser_opener = opener.program();
  s.set_healthy({5174});
  s.answer(GatePhase::done());
  open_window_by_label(*s.context, *s.app, "dashboard");
  ASSERT_TRUE(s.backend->load_page("dashboard", "http://127.0.0.1:5174/"));

  // Refused: outside pages, the calendar while the account is locked or from the control
  // center, any request of a window without a hand-off.
  setup_service_says(s, "locked");
  s.backend->request_new_window("wizard", "https://example.com/");
  s.backend->request_new_window("wizard", kCalendar);
  s.backend->request_new_window("main", kSpotify);
  s.backend->request_new_window("mic-indicator", "https://api.slack.com/apps");
  setup_service_says(s, "open");
  s.backend->request_new_window("dashboard", kCalendar);
  s.backend->request_new_window("wizard", "not a url");
  open_in_browser(*s.context, *s.app, "memory-guide-chatgpt", kSpotify);  // no such window

  // Admitted: a help link and a provider sign-in from either window, the calendar from the
  // wizard's own page once the account is open.
  s.backend->request_new_window("wizard", "https://API.SLACK.com/apps");
  s.backend->request_new_window("dashboard", kSpotify);
  s.backend->request_new_window("wizard", kCalendar);
  setup_service_says(s, "background");
  s.backend->request_new_window("wizard", kCalendar);

  auto calls = opener.wait_for_calls(4);
  ASSERT_TRUE(calls);
  EXPECT_EQ(Calls(calls->begin(), calls->end()),
            (Calls{{"https://api.slack.com/apps"}, {kSpotify}, {kCalendar}, {kCalendar}}));
  // No web-view window was opened for any of them.
  for (const auto& w : s.backend->windows())
    EXPECT_TRUE(w.desc.label == "main" || w.desc.label == "wizard" || w.desc.label == "mic-indicator" ||
                w.desc.label == "dashboard")
        << w.desc.label;
}

}  // namespace
}  // namespace vostrel::shell
