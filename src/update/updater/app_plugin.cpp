#include "update/updater/app_plugin.hpp"

#include "common/panic.hpp"

namespace vostrel::update::updater {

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
    // Runs the application's clean-up before an installer takes over: the release hooks.
    // TODO(unbuilt): the framework's "clean up before exit" entry point, once it has one.
    host->cleanup_before_exit = [] {};
    // A second registration keeps the first host and its state.
    if (!app.manage<UpdaterHost>(host)) host = app.try_state<UpdaterHost>();
    updater_setup(*host, options, *config);
    return {};
  };
  // TODO(unbuilt): the page commands check, download, install and download_and_install
  // (updater_invoke_handler); the permission grant refuses them to every page meanwhile.
  return plugin;
}

std::shared_ptr<UpdaterHost> updater_host(const platform::app::App& app) {
  auto host = app.try_state<UpdaterHost>();
  if (!host) common::panic("state not managed for the type `UpdaterState`; register it first");
  return host;
}

std::optional<Updater> shell_updater(const platform::app::App& app) { return shell_updater(*updater_host(app)); }

}  // namespace vostrel::update::updater
