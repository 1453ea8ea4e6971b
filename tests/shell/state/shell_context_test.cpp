// The shell's context: made once over the shell state with what its options name, the system's own
// means where they name none, records of its own for every context, and no context without a state.
#include <gtest/gtest.h>

#include <memory>

#include "common/clock.hpp"
#include "shell/state/shell_context.hpp"
#include "support/consent_double.hpp"

namespace vostrel::shell {
namespace {

TEST(ShellContext, WithoutTheShellStateNoContextIsMade) {
  // The opener is filled in, so the null state is the one thing left for the refusal to be about.
  auto made = make_shell_context(nullptr, ShellContextOptions{.browser_opener = common::Path("/usr/bin/true")});
  // This has to stop the test on failure, since error() may be read only when the result holds no
  // context.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kMsgContextWithoutState);
}

TEST(ShellContext, TheOptionsLandInTheContextAndEmptyOnesAreTheSystemsOwn) {
  // Declared ahead of both contexts because they keep its bare address: locals are destroyed in
  // reverse order, so the clock outlives them.
  common::FakeClock clock;
  auto consent = std::make_shared<test::ConsentDouble>(platform::ConsentAvailability::available,
                                                       test::ConsentDouble::Prompt::verified);
  auto state = std::make_shared<ShellState>();
  auto given = make_shell_context(state, ShellContextOptions{
                                             .quick_unlock = QuickUnlockEnv{.consent = consent, .clock = &clock},
                                             .browser_opener = common::Path("/opt/opener"),
                                             .report_port = 18123,
                                             .report_clock = &clock,
                                             .ui_port_healthy = [](std::uint16_t port) { return port == 5174; },
                                             .tray_icon_png = "png",
                                         });
  ASSERT_TRUE(given) << given.error();
  // The first star opens the result, the second the pointer inside it; the reference holds only as
  // long as that pointer keeps the context alive.
  const ShellContext& c = **given;
  EXPECT_EQ(c.state, state);
  EXPECT_EQ(c.quick_unlock.env.consent, consent);
  EXPECT_EQ(c.quick_unlock.env.clock, &clock);
  EXPECT_EQ(c.browser_opener, common::Path("/opt/opener"));
  EXPECT_EQ(c.reports.port, 18123);
  EXPECT_EQ(c.reports.clock, &clock);
  // Calling an empty function would throw, so its presence is settled before the two calls below.
  // The probe given above accepts 5174 alone, so true for 5174 and false for 5173 show that it is
  // the one stored.
  ASSERT_TRUE(c.navigation.ui_port_healthy);
  EXPECT_TRUE(c.navigation.ui_port_healthy(5174));
  EXPECT_FALSE(c.navigation.ui_port_healthy(5173));
  EXPECT_EQ(c.tray_icon_png, "png");

  auto plain = make_shell_context(std::make_shared<ShellState>());
  ASSERT_TRUE(plain) << plain.error();
  const ShellContext& d = **plain;
  // Consent and the report port are filled in when the context is made; the clocks, the opener and
  // the health probe stay empty in it, so code reading them must expect that.
  EXPECT_NE(d.quick_unlock.env.consent, nullptr) << "the system's consent check";
  EXPECT_EQ(d.quick_unlock.env.clock, nullptr);
  EXPECT_FALSE(d.browser_opener);
  EXPECT_EQ(d.reports.port, sidecar::kSetupServicePort);
  EXPECT_EQ(d.reports.clock, nullptr);
  EXPECT_FALSE(d.navigation.ui_port_healthy);
  EXPECT_TRUE(d.tray_icon_png.empty());
}

TEST(ShellContext, EveryContextHasRecordsOfItsOwn) {
  auto first = make_shell_context(std::make_shared<ShellState>()).value();
  auto second = make_shell_context(std::make_shared<ShellState>()).value();
  // The order matters: tooltip is tested before pending is reached through it, and the comparisons
  // below dereference both.
  ASSERT_TRUE(first->tooltip && first->tooltip->pending && first->gate_status && first->open_since);
  EXPECT_NE(first->tooltip, second->tooltip);
  // Two distinct tooltips could still point at one pending record, so it is compared separately.
  EXPECT_NE(first->tooltip->pending, second->tooltip->pending);
  EXPECT_NE(first->gate_status, second->gate_status);
  EXPECT_NE(first->open_since, second->open_since);
  // These records are compared by effect: a write through the first context must not show in the
  // second.
  first->flags.wizard_hidden_after_setup = true;
  first->ui_health.assistant_ui = true;
  EXPECT_FALSE(second->flags.wizard_hidden_after_setup.load());
  EXPECT_FALSE(second->ui_health.assistant_ui.load());
  // A post made by a part of the shell holds the context it was handed.
  EXPECT_EQ(first->shared_from_this(), first);
}

}  // namespace
}  // namespace vostrel::shell
