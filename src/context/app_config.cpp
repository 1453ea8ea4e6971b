/*
 * Builds the application's configuration and package records from compiled-in constants and build
 * settings. The package record needs its version as numbers, so the version text goes through a
 * strict parser there, while the configuration keeps the same text unparsed. The updater's
 * settings are assembled separately and stored in the configuration under the plugin's name.
 */
#include "context/app_config.hpp"

#include <charconv>

#include "common/panic.hpp"

#ifndef VOSTREL_UPDATE_HOST
#error "VOSTREL_UPDATE_HOST is set by src/context/CMakeLists.txt"
#endif
#ifndef VOSTREL_UPDATE_PUBKEY
#error "VOSTREL_UPDATE_PUBKEY is set by src/context/CMakeLists.txt"
#endif

namespace vostrel::context {
namespace {

constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns",
                                             "icons/icon.ico"};

bool is_identifier_list(std::string_view text) {
  // Dot-separated identifiers of [0-9A-Za-z-], none empty.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // After a trailing dot, start equals the text's size: the search finds nothing and the part is
    // empty, so "a." is refused.
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> read_number(std::string_view text) {
  // A lone "0" passes, while "01" does not.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: a value past 18446744073709551615 sets the error code and
  // gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view update_host() { return VOSTREL_UPDATE_HOST; }
std::string_view update_pubkey() { return VOSTREL_UPDATE_PUBKEY; }

// The host is joined without a separator because the path begins with "/". The path's {{...}}
// placeholders stay in the result unfilled.
std::string update_endpoint() {
  std::string out = "https://";
  out += update_host();
  out += kUpdateEndpointPath;
  return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is cut off before the search for "-", since it may hold hyphens itself:
  // "1.2.3+b-7" has the metadata "b-7" and no pre-release. A second "+" is refused, not being an
  // identifier character.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!is_identifier_list(version.build_metadata)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first hyphen divides, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!is_identifier_list(pre)) return std::nullopt;
    // Numeric pre-release identifiers carry no leading zero.
    std::size_t start = 0;
    while (start <= pre.size()) {
      std::size_t dot = pre.find('.', start);
      std::string_view part = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // "rc.01" is refused, but "rc.0" and "rc.01a" pass, the last because it is not purely
      // digits.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    version.pre_release = std::string(pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto number = read_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

common::Json updater_plugin_settings() {
  // Objects sort their keys, and "endpoints" before "pubkey" is the order the settings are written in.
  common::Json settings = common::Json::object();
  settings["endpoints"] = common::Json::array({update_endpoint()});
  settings["pubkey"] = std::string(update_pubkey());
  return settings;
}

// Fields not set here keep their defaults, so the window and page header lists are empty and both
// platform flags are false.
AppConfig build_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kIdentifier);
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.extend_page_csp = true;
  config.prototype_freeze = false;
  config.ipc_isolation = false;
  config.tray_icon = false;
  config.global_page_api = true;
  config.frontend_dir = std::string(kFrontendDir);
  for (auto icon : kBundleIcons) config.bundle_icons.emplace_back(icon);
  config.plugin_settings.emplace(std::string(kUpdaterPluginName), updater_plugin_settings());
  return config;
}

PackageInfo build_package_info() {
  auto version = parse_semantic_version(kVersionText);
  // A malformed version stops the program here, before the optional is dereferenced below.
  if (!version) common::panic("the built-in version text does not parse");
  PackageInfo info;
  info.name = std::string(kProductName);
  info.version = *version;
  info.description = std::string(kDescription);
  info.package_name = std::string(kPackageName);
  return info;
}

}  // namespace vostrel::context
