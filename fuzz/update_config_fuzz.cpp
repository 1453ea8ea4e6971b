// Updater settings objects: the component's reader and the shell's vetting must answer for any
// JSON value, and the URL rules for any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/url.hpp"
#include "update/settings_vetting.hpp"
#include "update/updater/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vostrel::common::read_json_strict(text, {.max_depth = 128, .reject_duplicate_keys = true});
  if (value) {
    auto config = vostrel::update::updater::updater_config_from_json(*value);
    if (config) (void)vostrel::update::updater::config_to_json(*config);
    (void)vostrel::update::vet_updater_settings(*value, false);
  }
  auto url = vostrel::common::parse_url(text);
  if (url) (void)vostrel::update::update_url_allowed(text, *url);
  (void)vostrel::update::has_secret_word(text);
  (void)vostrel::update::base64_decode_strict(text);
  return 0;
}
