// The shell's own vetting of the updater settings before it offers or runs an update check:
// no refused public key, neither verification switched off, and every endpoint (and every
// release download location) passing the URL rules. Pure predicates; a refusal is silent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/url.hpp"

namespace vostrel::update {

// One key id in its two forms: as minisign prints it, and as its 8 bytes stand in a key line
// (the printed number stored least significant byte first).
struct RefusedKeyId {
  std::string hex;  // 16 upper-case hex digits
  std::array<std::uint8_t, 8> bytes{};
};

// From the printed form; none unless it is exactly 16 upper-case hex digits.
std::optional<RefusedKeyId> refused_key_id_from_hex(std::string_view hex);
// The build's refused key id.
const RefusedKeyId& builtin_refused_key_id();

// Base64 with the standard alphabet and canonical padding; nothing else is allowed in the text.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The public key text as configured, or why updates are not available. The reason is for
// developer tools only: the shell itself never shows or logs it.
std::expected<std::string, std::string> vet_updater_settings(const common::Json& settings, bool skip_key_check,
                                                             const RefusedKeyId& refused = builtin_refused_key_id());

// The public key text as configured, or none when updates are not available.
std::optional<std::string> read_updater_config(const common::Json& settings, bool skip_key_check,
                                               const RefusedKeyId& refused = builtin_refused_key_id());

// The member "updater" of the plug-in settings (looked up by exact text), vetted with the key
// check on; none when there is no such member or it does not pass.
std::optional<std::string> updater_config_from_plugin_settings(const common::Json& plugin_settings,
                                                               const RefusedKeyId& refused = builtin_refused_key_id());
// The same over the application configuration's map of plug-in settings.
std::optional<std::string> updater_config_from_plugin_settings(
    const std::map<std::string, common::Json>& plugin_settings, const RefusedKeyId& refused = builtin_refused_key_id());

// The text rules, then the text must read as the same URL as the record, then the URL rules.
bool update_url_allowed(std::string_view text, const common::Url& record);
bool update_url_passes_rules(const common::Url& url);

bool is_public_dns_name(const std::vector<std::string>& labels);
bool has_private_host_suffix(std::string_view host);
bool has_secret_word(std::string_view text);
bool any_segment_has_secret_word(std::string_view path);

}  // namespace vostrel::update
