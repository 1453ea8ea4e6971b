// The adapter of the updater component to the desktop framework (the update core itself never
// includes the framework): the plug-in "updater" whose set-up step
// reads the settings object and stores the component's state in the application, and the
// shell's updater made from that state.
#pragma once

#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/semver.hpp"
#include "platform/app/app.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update_app {

// What the application knows of itself that the component needs.
struct UpdaterAppInfo {
  std::string package_name;
  common::SemVersion package_version;
  std::vector<update::updater::OsString> args;  // the program's command line as started
};

// The plug-in: its set-up step reads `settings` (the "updater" member of the plug-in settings)
// with updater_config_from_json; a reading error fails the application's build with that text.
platform::app::Plugin updater_app_plugin(update::updater::UpdaterPluginOptions options, common::Json settings,
                                         UpdaterAppInfo info);

// The component's host as stored in the application; panics when the plug-in never ran.
std::shared_ptr<update::updater::UpdaterHost> updater_host(const platform::app::App& app);

// The updater of the shell's own check, or none (see shell_updater).
std::optional<update::updater::Updater> shell_updater(const platform::app::App& app);

}  // namespace vostrel::update_app
