// The interfaces' health flags read from the runtime's status answer, and the ports they make
// healthy.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/json.hpp"
#include "shell/watch/ui_service_health.hpp"

namespace vostrel::shell {
namespace {

// Each JSON status answer is parsed and read into flags that start out true, and the flags are
// then checked through the port lookup, so reader and lookup are tested together.
TEST(UiServiceHealthFlags, OnlyTheJsonValueTrueMakesAnInterfaceHealthy) {
  struct Case {
    const char* answer;
    bool assistant, control, accounts;
  };
  // The second answer has the number 1 for accounts-ui, which must not count as true; the last two
  // have no services object at all, yet must still clear the flags.
  const std::vector<Case> cases = {
      {R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":true},"accounts-ui":{"healthy":true}}})",
       true, true, true},
      {R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":false},"accounts-ui":{"healthy":1}}})",
       true, false, false},
      {R"({"services":{"control-center":{"healthy":true},"accounts-ui":{}}})", false, true, false},
      {R"({"services":[]})", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    UiServiceHealth health;
    // With false as the start, a reader that skipped the absent assistant-ui of the third answer
    // would pass unnoticed.
    health.assistant_ui = health.control_center = health.accounts_ui = true;  // every pass rewrites all three
    read_ui_service_health(common::read_json_strict(c.answer).value(), health);
    EXPECT_EQ(ui_port_healthy(health, 5173), c.assistant) << c.answer;
    EXPECT_EQ(ui_port_healthy(health, 5174), c.control) << c.answer;
    EXPECT_EQ(ui_port_healthy(health, 5175), c.accounts) << c.answer;
    // Holds even in the first case, where all three flags are true: an unlisted port or no port is
    // never healthy.
    EXPECT_FALSE(ui_port_healthy(health, 8787));
    EXPECT_FALSE(ui_port_healthy(health, std::nullopt));
  }
}

}  // namespace
}  // namespace vostrel::shell
