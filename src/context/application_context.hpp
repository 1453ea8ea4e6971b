// What each application is built from: configuration, package record, page store, permission
// grant and page API scripts. Made afresh at every start on a thread of its own (8 MiB stack,
// started and joined by the application build).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_store.hpp"
#include "context/window_grant.hpp"

namespace vostrel::context {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Permissions {
  WindowGrant grant;
};

struct ApplicationContext {
  AppConfig config;
  AssetStore assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package_info;
  Permissions permissions;
  std::vector<std::string> page_api_scripts;
};

// The name of the context-creation thread; Linux keeps 15 bytes of it.
inline constexpr std::string_view kContextThreadName = "generated context creation";
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Fill `place` with a complete context. Panics only when a built-in value is broken: the version
// text or a window pattern of the grant. The two builders set identical values.
void build_shell_context(std::optional<ApplicationContext>& place, AssetStore store);
void build_bootstrap_context(std::optional<ApplicationContext>& place, AssetStore store);

// Thread bodies: build into the place and hand it back.
std::optional<ApplicationContext>& run_shell_context_build(std::optional<ApplicationContext>& place, AssetStore store);
std::optional<ApplicationContext>& run_bootstrap_context_build(std::optional<ApplicationContext>& place,
                                                               AssetStore store);

}  // namespace vostrel::context
