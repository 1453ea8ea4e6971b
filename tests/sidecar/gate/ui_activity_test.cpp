// The UI activity check against the stand-in gateway: the cookie with the UI secret, the answer
// read, and the idle action only when both the idle and the open time reach the limit.
#include <gtest/gtest.h>

#include "sidecar/ui_activity.hpp"
#include "support/loopback_stand_in.hpp"

namespace vostrel::sidecar {
namespace {

using common::Json;

const std::string kKey = "the runtime's proof key, forty bytes long";
const std::string kSecret(64, 'd');

TEST(UiActivityCheck, AsksTheGatewayWithTheCookieAndActsAtTheLimit) {
  test::LoopbackStandIn gateway(
      kKey, Json{{"ports", {8787}}, {"ui_secret", kSecret}, {"activity", {{"idle_seconds", 900}, {"minutes", 10}}}});
  EXPECT_EQ(fetch_ui_activity(kSecret), (UiActivity{900, 10}));
  struct Case {
    const char* label;
    std::string secret;
    std::uint64_t open_seconds;
    bool acts;
  } cases[] = {
      {"open long enough", kSecret, 600, true},
      {"open one second too short", kSecret, 599, false},
      {"a stale secret is refused", std::string(64, 'e'), 5000, false},
  };
  for (const auto& c : cases) {
    int acted = 0;
    check_ui_idle(c.secret, c.open_seconds, [&] { ++acted; });
    EXPECT_EQ(acted, c.acts ? 1 : 0) << c.label;
  }
  auto journal = gateway.journal();
  ASSERT_EQ(journal.size(), 4u);
  for (const auto& entry : journal) EXPECT_EQ(entry["path"], "/ui-activity");
  EXPECT_EQ(journal[3]["cookie"], std::string(64, 'e'));
}

TEST(UiActivityCheck, NoGatewayNoAction) {
  int acted = 0;
  check_ui_idle(kSecret, 1'000'000, [&] { ++acted; });
  EXPECT_EQ(acted, 0);
  EXPECT_EQ(fetch_ui_activity(kSecret), std::nullopt);
}

}  // namespace
}  // namespace vostrel::sidecar
