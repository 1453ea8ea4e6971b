/*
 * Assembles an ApplicationContext from the given store plus the built-in configuration, package
 * record, grant and page scripts. Both the shell and the bootstrap entry points end in
 * build_context, so a value added there reaches either application. The run variants return the
 * same reference they were passed, not a second context.
 */
#include "context/application_context.hpp"

#include "context/page_api.hpp"
#include "context/window_icon.hpp"

namespace vostrel::context {
namespace {

void build_context(std::optional<ApplicationContext>& place, AssetStore store) {
  ApplicationContext context;
  context.config = build_app_config();
  context.assets = store;
  context.default_window_icon = load_default_window_icon(store);
  context.package_info = build_package_info();
  context.permissions.grant = build_window_grant();
  context.page_api_scripts = page_api_scripts();
  // The place is written last, so a panic or exception in an earlier step never leaves a
  // half-filled context in it.
  place = std::move(context);
}

}  // namespace

void build_shell_context(std::optional<ApplicationContext>& place, AssetStore store) { build_context(place, store); }

void build_bootstrap_context(std::optional<ApplicationContext>& place, AssetStore store) {
  build_context(place, store);
}

std::optional<ApplicationContext>& run_shell_context_build(std::optional<ApplicationContext>& place, AssetStore store) {
  build_shell_context(place, store);
  return place;
}

std::optional<ApplicationContext>& run_bootstrap_context_build(std::optional<ApplicationContext>& place,
                                                               AssetStore store) {
  build_bootstrap_context(place, store);
  return place;
}

}  // namespace vostrel::context
