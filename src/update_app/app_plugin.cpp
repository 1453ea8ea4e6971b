#include "update_app/app_plugin.hpp"

#include "common/panic.hpp"
#include "update_app/commands.hpp"

namespace vostrel::update_app {

using namespace update::updater;

platform::app::Plugin updater_app_plugin(UpdaterPluginOptions options, common::Json settings, UpdaterAppInfo info) {
  platform::app::Plugin plugin;
  plugin.name = kUpdaterPluginName;
  plugin.setup = [options = std::move(options), settings = std::move(settings),
                  info = std::move(info)](platform::app::App& app) -> std::expected<void, std::string> {
    auto config = updater_config_from_json(settings);
    if (!config) return std::unexpected(config.error());
    auto host = std::make_shared<UpdaterHost>();
    host->package_name = info.package_name;
    host->package_version = info.package_version;
    host->environment_args = info.args;
    host->settings_json = settings;
    // The application's clean-up before an installer takes over; it does not keep the
    // application alive from inside its own state.
    host->cleanup_before_exit = app.cleanup_requester();
    // A second registration keeps the first host and its state.
    if (!app.manage<UpdaterHost>(host)) host = app.try_state<UpdaterHost>();
    updater_setup(*host, options, *config);
    return {};
  };
  // The page commands; the permission grant refuses them to every page of this build.
  plugin.on_command = updater_invoke_handler;
  return plugin;
}

std::shared_ptr<UpdaterHost> updater_host(const platform::app::App& app) {
  auto host = app.try_state<UpdaterHost>();
  if (!host) common::panic("state not managed for the type `UpdaterState`; register it first");
  return host;
}

std::optional<Updater> shell_updater(const platform::app::App& app) {
  return update::updater::shell_updater(*updater_host(app));
}

}  // namespace vostrel::update_app
