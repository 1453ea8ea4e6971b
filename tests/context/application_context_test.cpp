// The context both applications are built from.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "context/application_context.hpp"
#include "context/page_api.hpp"

namespace vostrel::context {
namespace {

// The shell and the bootstrap program each have a build function of their own, and both results go
// through the same checks, so the two cannot drift apart unnoticed.
TEST(ApplicationContextBuild, BothApplicationsGetTheSameContext) {
  std::optional<ApplicationContext> shell, bootstrap;
  // Built on a thread of its own, as the application builds do.
  std::thread([&] { run_shell_context_build(shell, embedded_pages()); }).join();
  // Each thread is joined within its own statement, so the builds run one after the other and both
  // results are complete before they are read.
  std::thread([&] { run_bootstrap_context_build(bootstrap, embedded_pages()); }).join();
  // Stops the test if either place is empty, since the loop below dereferences both.
  ASSERT_TRUE(shell && bootstrap);
  for (const ApplicationContext* c : {&*shell, &*bootstrap}) {
    EXPECT_EQ(c->config.identifier, "com.vostrox.shell");
    EXPECT_EQ(c->config.product_name, "Vostrel");
    EXPECT_EQ(c->package_info.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(c->assets.data, embedded_pages().data);
    ASSERT_TRUE(c->default_window_icon.has_value());
    EXPECT_EQ(c->default_window_icon->width, 256u);
    EXPECT_EQ(c->default_window_icon->height, 256u);
    EXPECT_EQ(c->page_api_scripts, page_api_scripts());
    EXPECT_EQ(c->permissions.grant.allowed_commands.size(), 4u);
    EXPECT_TRUE(c->config.windows.empty());
  }
  // The loop does not look at the plugin settings or the policy, so they are compared between the
  // two contexts here.
  EXPECT_EQ(shell->config.plugin_settings, bootstrap->config.plugin_settings);
  EXPECT_EQ(shell->config.content_security_policy, bootstrap->config.content_security_policy);
}

}  // namespace
}  // namespace vostrel::context
