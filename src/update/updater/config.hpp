// The updater's settings record, read from the object "updater" among the application's
// plug-in settings. Keys are matched exactly; each field also accepts its hyphenated name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/url.hpp"
#include "update/updater/errors.hpp"

namespace vostrel::update::updater {

enum class WindowsUpdateInstallMode : int { basicUi = 0, quiet = 1, passive = 2 };

struct WindowsConfig {
  std::vector<std::string> installerArgs;  // operating-system strings, kept in order
  WindowsUpdateInstallMode installMode = WindowsUpdateInstallMode::passive;

  bool operator==(const WindowsConfig&) const = default;
};

struct Config {
  bool dangerousInsecureTransportProtocol = false;
  bool dangerousAcceptInvalidCerts = false;
  bool dangerousAcceptInvalidHostnames = false;
  std::vector<common::Url> endpoints;
  std::string pubkey;
  std::optional<WindowsConfig> windows;
};

// The name the install mode is written with ("basicUi", "quiet", "passive").
const char* install_mode_name(WindowsUpdateInstallMode mode);

// Reads the settings object (or its array form) and applies the https rule. The error is the
// one text the framework reports for the component's settings.
std::expected<Config, std::string> updater_config_from_json(const common::Json& value);

// The https rule: unless insecure transport is allowed, every endpoint's scheme must be exactly
// "https". An empty list passes; building an updater refuses it later.
std::expected<void, UpdaterError> endpoints_use_https(const std::vector<common::Url>& endpoints,
                                                      bool dangerous_insecure_transport_protocol);

// The record as JSON, for tools and logs (endpoints as their written URLs).
common::Json config_to_json(const Config& config);

}  // namespace vostrel::update::updater
