// The built-in application configuration: everything the desktop framework is told about this
// program. No configuration file is read; both applications build these records afresh at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vostrel::context {

// The policy of the shell's own origin, before the page server adds nonces and hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src 'none'; object-src 'none'; "
    "base-uri 'self'";
static_assert(kContentSecurityPolicy.size() == 203);

inline constexpr std::string_view kProductName = "Vostrel";
// The program's version, from the build setting VOSTREL_VERSION (src/context/build_version.cpp).
extern const std::string_view kVersionText;
inline constexpr std::string_view kIdentifier = "com.vostrox.shell";
inline constexpr std::string_view kDescription = "Vostrel desktop shell: tray, setup-wizard host, sidecar supervision";
inline constexpr std::string_view kPackageName = "vostrel-shell";
inline constexpr std::string_view kFrontendDir = "../ui";
inline constexpr std::string_view kUpdaterPluginName = "updater";
// The fixed path of the update endpoint; the host is a build setting.
inline constexpr std::string_view kUpdateEndpointPath = "/updates/{{target}}/{{arch}}/{{current_version}}";

// Build settings (CMake cache variables VOSTREL_UPDATE_HOST and VOSTREL_UPDATE_PUBKEY).
std::string_view update_host();
std::string_view update_pubkey();
// "https://" + host + the endpoint path.
std::string update_endpoint();

struct WindowDefinition {
  std::string label;
  std::string url;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::optional<std::string> content_security_policy;
  bool extend_page_csp = false;
  bool prototype_freeze = false;
  bool ipc_isolation = false;
  std::vector<std::pair<std::string, std::string>> page_headers;
  bool tray_icon = false;  // no tray definition; the trays are built in code
  bool global_page_api = false;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  bool macos_private_api = false;
  bool linux_app_id = false;
  // Plugin name to its settings; the map keeps the names in byte order.
  std::map<std::string, common::Json> plugin_settings;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros; none for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The updater's settings: {"endpoints": [endpoint], "pubkey": key}.
common::Json updater_plugin_settings();
AppConfig build_app_config();
// Panics when the built-in version text does not parse.
PackageInfo build_package_info();

}  // namespace vostrel::context
