// The updater plug-in in a real (headless) application: the settings decide whether the
// application builds, and the shell's updater is made from the state the set-up step stored.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/panic.hpp"
#include "platform/app/app.hpp"
#include "platform/app/headless.hpp"
#include "update_app/app_plugin.hpp"

namespace vostrel::update_app {
namespace {

using namespace update::updater;

using platform::app::AppBuilder;
using platform::app::HeadlessBackend;

// The version literal is dereferenced without a check, so it has to stay a valid semantic version.
// The third member lists the arguments that later show up as the updater's `executable_args`.
UpdaterAppInfo info() { return {"vostrel-shell", *common::parse_semver("0.1.0"), {"/opt/vostrel/shell"}}; }

TEST(UpdaterAppPlugin, SettingsDecideTheBuild) {
  struct Case {
    const char* name;
    const char* settings;
    const char* error;  // nullptr: builds
  };
  const Case cases[] = {
      {"built-in shape",
       R"({"endpoints":["https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}"],"pubkey":"K"})",
       nullptr},
      {"no pubkey", R"({"endpoints":[]})", "updater: missing field `pubkey`"},
      {"http endpoint", R"({"endpoints":["http://updates.example.net/x"],"pubkey":"K"})",
       "updater: The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    auto settings = common::read_json_strict(c.settings);
    ASSERT_TRUE(settings);
    AppBuilder builder;
    auto plugin = updater_app_plugin(updater_builder_new(), *settings, info());
    EXPECT_EQ(plugin.name, "updater");
    // A bad setting does not fail here: registering the plug-in returns nothing to check, and the
    // refusal comes out of `build` as text that starts with the plug-in's name, as in "updater:
    // missing field `pubkey`".
    builder.plugin(std::move(plugin));
    auto app = builder.build(std::make_shared<HeadlessBackend>());
    if (c.error) {
      ASSERT_FALSE(app) << c.name;
      EXPECT_EQ(app.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(app) << c.name << ": " << app.error();
    // The stored state is read directly first, then through `shell_updater`, so a failure shows
    // whether the set-up step or the making of the updater went wrong. The single endpoint of the
    // first case gives the size of 1.
    auto host = updater_host(*app);
    auto state = host->state->get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->settings.pubkey, "K");
    auto updater = shell_updater(*app);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->options.app_name, "vostrel-shell");
    EXPECT_EQ(updater->options.executable_args, (std::vector<OsString>{"/opt/vostrel/shell"}));
    EXPECT_EQ(updater->endpoints.size(), 1u);
  }
}

TEST(UpdaterAppPlugin, WithoutThePluginTheStateIsMissing) {
  AppBuilder builder;
  auto app = builder.build(std::make_shared<HeadlessBackend>());
  ASSERT_TRUE(app) << app.error();
  // An application without the plug-in still builds, so the missing state shows only on use, as a
  // panic and not as an error result.
  EXPECT_THROW(shell_updater(*app), common::Panic);
}

}  // namespace
}  // namespace vostrel::update_app
