/*
 * Reads the updater's settings from JSON into a Config and writes a Config back as JSON. The
 * reader first maps an object's keys or an array's positions onto the same six slots, then checks
 * the slots in order, so both forms share the value checks. The first failure ends the read with
 * its text, and no partly filled Config gets out. The https rule comes last because it needs both
 * the endpoints and the flag that lifts it.
 */
#include "update/updater/config.hpp"

#include "update/updater/record_reader.hpp"

namespace vostrel::update::updater {
namespace {

using common::Json;
using reader::Read;

constexpr const char* kConfigStruct = "struct Config";
// The counts in the two length texts match the limits tested in the readers, 6 and 2; a new field
// changes both places.
constexpr const char* kConfigLength = "struct Config with 6 elements";
constexpr const char* kWindowsStruct = "struct WindowsConfig";
constexpr const char* kWindowsLength = "struct WindowsConfig with 2 elements";
constexpr const char* kModeEnum = "enum WindowsUpdateInstallMode";

// The order must follow the enum's numbers, because mode_from_name casts the index: "quiet" at
// index 1 becomes the mode with value 1.
const std::vector<std::string_view> kModeNames = {"basicUi", "quiet", "passive"};

// The match is exact, so "Quiet" is refused, with the accepted names handed to the error text.
Read<WindowsUpdateInstallMode> mode_from_name(const std::string& name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i)
    if (name == kModeNames[i]) return static_cast<WindowsUpdateInstallMode>(i);
  return std::unexpected(reader::unknown_variant(name, kModeNames));
}

// Takes "quiet" or {"quiet": null}. {"quiet": 1} is refused for its content, and an object with no
// key or two keys for its length.
Read<WindowsUpdateInstallMode> read_install_mode(const Json& value) {
  if (value.is_string()) return mode_from_name(value.get<std::string>());
  if (value.is_object()) {
    // The tagged form: one key naming the mode, with no content.
    if (value.size() != 1) return std::unexpected(reader::invalid_length(value.size(), "map with a single key"));
    auto it = value.begin();
    // The name is checked before the content, so an unknown mode with bad content is reported as
    // an unknown mode.
    auto mode = mode_from_name(it.key());
    if (!mode) return mode;
    if (!it.value().is_null()) return std::unexpected(reader::invalid_type(it.value(), "unit variant"));
    return mode;
  }
  return std::unexpected(reader::invalid_type(value, kModeEnum));
}

// Both forms end in two pointers into `value`, where a null pointer means the field was not given
// and its default stays. Thus [] gives no arguments and passive mode, and [["a"]] sets the
// arguments alone.
Read<WindowsConfig> read_windows(const Json& value) {
  WindowsConfig out;
  const Json* args = nullptr;
  const Json* mode = nullptr;
  if (value.is_object()) {
    auto found =
        reader::match_object_fields(value, {{"installerArgs", "installer-args"}, {"installMode", "install-mode"}});
    if (!found) return std::unexpected(found.error());
    args = (*found)[0];
    mode = (*found)[1];
  } else if (value.is_array()) {
    if (value.size() > 2) return std::unexpected(reader::invalid_length(value.size(), kWindowsLength));
    if (value.size() > 0) args = &value[0];
    if (value.size() > 1) mode = &value[1];
  } else {
    return std::unexpected(reader::invalid_type(value, kWindowsStruct));
  }
  if (args) {
    auto list = reader::read_string_list(*args);
    if (!list) return std::unexpected(list.error());
    out.installerArgs = std::move(*list);
  }
  // A JSON null here counts as given: the pointer is set, and read_install_mode refuses it as a
  // wrong type.
  if (mode) {
    auto m = read_install_mode(*mode);
    if (!m) return std::unexpected(m.error());
    out.installMode = *m;
  }
  return out;
}

// One bad element refuses the whole list; an empty array is accepted and gives an empty list.
Read<std::vector<common::Url>> read_endpoints(const Json& value) {
  if (!value.is_array()) return std::unexpected(reader::invalid_type(value, "a sequence"));
  std::vector<common::Url> out;
  for (const Json& element : value) {
    auto url = reader::read_url(element);
    if (!url) return std::unexpected(url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace

const char* install_mode_name(WindowsUpdateInstallMode mode) {
  switch (mode) {
    case WindowsUpdateInstallMode::basicUi: return "basicUi";
    case WindowsUpdateInstallMode::quiet: return "quiet";
    case WindowsUpdateInstallMode::passive: return "passive";
  }
  // Reached only by a number outside the enum, which a cast can produce; the answer is then the
  // default mode's name.
  return "passive";
}

// In an object only pubkey is required: absent flags stay false and absent endpoints give an empty
// list. An array needs all six elements, so one with five valid elements passes the pubkey step
// and then fails with length 5.
std::expected<Config, std::string> updater_config_from_json(const Json& value) {
  // Field slots in record order: three flags, endpoints, pubkey, windows.
  std::vector<const Json*> slots(6, nullptr);
  bool array_form = false;
  if (value.is_object()) {
    // The order of these pairs sets the slot numbers used below; pubkey has to stay fifth to be
    // slots[4].
    auto found = reader::match_object_fields(
        value, {{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
                {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
                {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
                {"endpoints", ""},
                {"pubkey", ""},
                {"windows", ""}});
    if (!found) return std::unexpected(found.error());
    slots = std::move(*found);
  } else if (value.is_array()) {
    array_form = true;
    if (value.size() > 6) return std::unexpected(reader::invalid_length(value.size(), kConfigLength));
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
  } else {
    return std::unexpected(reader::invalid_type(value, kConfigStruct));
  }

  Config config;
  // The pointers follow slots 0 to 2, so swapping two of them would store a value under the wrong
  // flag.
  bool* flags[3] = {&config.dangerousInsecureTransportProtocol, &config.dangerousAcceptInvalidCerts,
                    &config.dangerousAcceptInvalidHostnames};
  for (int i = 0; i < 3; ++i) {
    if (!slots[i]) continue;
    auto flag = reader::read_bool(*slots[i]);
    if (!flag) return std::unexpected(flag.error());
    *flags[i] = *flag;
  }
  if (slots[3]) {
    auto endpoints = read_endpoints(*slots[3]);
    if (!endpoints) return std::unexpected(endpoints.error());
    config.endpoints = std::move(*endpoints);
  }
  // The same gap is worded by form: a short array reports its length, an object the name of the
  // missing field.
  if (!slots[4]) {
    if (array_form) return std::unexpected(reader::invalid_length(value.size(), kConfigLength));
    return std::unexpected(reader::missing_field("pubkey"));
  }
  auto pubkey = reader::read_string(*slots[4]);
  if (!pubkey) return std::unexpected(pubkey.error());
  config.pubkey = std::move(*pubkey);
  if (!slots[5]) {
    // The array form has no way to leave the last field out.
    if (array_form) return std::unexpected(reader::invalid_length(value.size(), kConfigLength));
  } else if (!slots[5]->is_null()) {
    // An explicit null skips this branch and leaves `windows` empty, just as leaving the key out
    // of an object does.
    auto windows = read_windows(*slots[5]);
    if (!windows) return std::unexpected(windows.error());
    config.windows = std::move(*windows);
  }

  // With the flag false, a single http endpoint refuses the whole record; the typed error becomes
  // text here because this reader reports plain strings.
  auto https = endpoints_use_https(config.endpoints, config.dangerousInsecureTransportProtocol);
  if (!https) return std::unexpected(updater_error_text(https.error()));
  return config;
}

std::expected<void, UpdaterError> endpoints_use_https(const std::vector<common::Url>& endpoints,
                                                      bool dangerous_insecure_transport_protocol) {
  if (dangerous_insecure_transport_protocol) return {};
  for (const auto& url : endpoints)
    if (url.scheme() != "https") return std::unexpected(make_error(UpdaterErrorKind::InsecureEndpoint));
  return {};
}

// Writes the unhyphenated key names, and `windows` as null when there is none, a shape
// updater_config_from_json accepts.
Json config_to_json(const Config& config) {
  Json endpoints = Json::array();
  for (const auto& url : config.endpoints) endpoints.push_back(url.href);
  Json out = {{"dangerousInsecureTransportProtocol", config.dangerousInsecureTransportProtocol},
              {"dangerousAcceptInvalidCerts", config.dangerousAcceptInvalidCerts},
              {"dangerousAcceptInvalidHostnames", config.dangerousAcceptInvalidHostnames},
              {"endpoints", endpoints},
              {"pubkey", config.pubkey},
              {"windows", nullptr}};
  if (config.windows)
    out["windows"] = {{"installerArgs", config.windows->installerArgs},
                      {"installMode", install_mode_name(config.windows->installMode)}};
  return out;
}

}  // namespace vostrel::update::updater
