/*
 * Turns an update answer, as text or JSON, into a RemoteRelease, and writes a release back as
 * JSON. Text passes a size check and the strict parser; the record is then laid out in six slots,
 * whether it came as an object or an array, and the slots are read in a fixed order, so the first
 * failure decides the error text. A platform map takes precedence over a single url and signature,
 * and the lookup by target reads whichever of the two the release holds. The functions share no
 * state and hand failures back as text.
 */
#include "update/updater/manifest.hpp"

#include "update/updater/record_reader.hpp"

namespace vostrel::update::updater {
namespace {

using common::Json;
using reader::Read;

// These texts follow "expected" in the reader messages. The 6 and the 2 in them must agree with
// the sizes tested in release_from_json and read_platform.
constexpr const char* kReleaseStruct = "struct InnerRemoteRelease";
constexpr const char* kReleaseLength = "struct InnerRemoteRelease with 6 elements";
constexpr const char* kPlatformStruct = "struct ReleaseManifestPlatform";
constexpr const char* kPlatformLength = "struct ReleaseManifestPlatform with 2 elements";

// A left-out member and a null both succeed with an empty optional; another type than text is an
// error. Callers therefore test the result first and the optional inside it second.
Read<std::optional<std::string>> read_optional_string(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::string>{};
  auto text = reader::read_string(*value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The url is checked and parsed before the signature is looked at, so an entry that lacks both
// reports the missing `url`.
Read<ReleaseManifestPlatform> read_platform(const Json& value) {
  const Json* url = nullptr;
  const Json* signature = nullptr;
  if (value.is_object()) {
    auto found = reader::match_object_fields(value, {{"url", ""}, {"signature", ""}});
    if (!found) return std::unexpected(found.error());
    url = (*found)[0];
    signature = (*found)[1];
  } else if (value.is_array()) {
    // The array form is read by position as [url, signature]. Three elements give "invalid length
    // 3, expected struct ReleaseManifestPlatform with 2 elements".
    if (value.size() != 2) return std::unexpected(reader::invalid_length(value.size(), kPlatformLength));
    url = &value[0];
    signature = &value[1];
  } else {
    return std::unexpected(reader::invalid_type(value, kPlatformStruct));
  }
  if (!url) return std::unexpected(reader::missing_field("url"));
  auto parsed_url = reader::read_url(*url);
  if (!parsed_url) return std::unexpected(parsed_url.error());
  if (!signature) return std::unexpected(reader::missing_field("signature"));
  auto sig = reader::read_string(*signature);
  if (!sig) return std::unexpected(sig.error());
  return ReleaseManifestPlatform{std::move(*parsed_url), std::move(*sig)};
}

// One unreadable entry fails the whole map, even if it belongs to a target nobody asks for. An
// empty object yields a present but empty map, which is not the same as none: release_from_json
// then takes the map and needs no url.
Read<std::optional<PlatformMap>> read_platforms(const Json* value) {
  if (!value || value->is_null()) return std::optional<PlatformMap>{};
  if (!value->is_object()) return std::unexpected(reader::invalid_type(*value, "a map"));
  PlatformMap out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto entry = read_platform(it.value());
    if (!entry) return std::unexpected(entry.error());
    out.emplace(it.key(), std::move(*entry));
  }
  return std::optional<PlatformMap>(std::move(out));
}

}  // namespace

std::expected<common::SemVersion, std::string> parse_release_version(const Json& value) {
  if (!value.is_string()) return std::unexpected(reader::invalid_type(value, "a string"));
  return common::parse_semver_lower_v(value.get_ref<const std::string&>());
}

std::expected<RemoteRelease, std::string> release_from_json(const Json& value) {
  // Slots in the order of the array form: version, notes, pub_date, platforms, url, signature.
  std::vector<const Json*> slots(6, nullptr);
  if (value.is_object()) {
    // The fields must be listed in slot order, because the result is matched by position. The
    // version may also be called "name"; an object with both fails as a duplicate `version`.
    auto found = reader::match_object_fields(
        value,
        {{"version", "name"}, {"notes", ""}, {"pub_date", ""}, {"platforms", ""}, {"url", ""}, {"signature", ""}});
    if (!found) return std::unexpected(found.error());
    slots = std::move(*found);
  } else if (value.is_array()) {
    // An array can't leave a field out, so an unused one is written as null: ["1.2.0", null, null,
    // null, url, signature] reads as a single location.
    if (value.size() != 6) return std::unexpected(reader::invalid_length(value.size(), kReleaseLength));
    for (std::size_t i = 0; i < 6; ++i) slots[i] = &value[i];
  } else {
    return std::unexpected(reader::invalid_type(value, kReleaseStruct));
  }

  RemoteRelease release;
  // This catches only a version left out of an object. A null version has a slot and fails in
  // parse_release_version as an invalid type.
  if (!slots[0]) return std::unexpected(reader::missing_field("version"));
  auto version = parse_release_version(*slots[0]);
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);

  auto notes = read_optional_string(slots[1]);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);

  // Only the type is checked here. The date is parsed once the other slots are read, so a wrong
  // type in a later field is reported before a malformed date.
  auto pub_date_text = read_optional_string(slots[2]);
  if (!pub_date_text) return std::unexpected(pub_date_text.error());

  auto platforms = read_platforms(slots[3]);
  if (!platforms) return std::unexpected(platforms.error());

  // The url is parsed even when a platform map is present, so a malformed one fails the release
  // although the map would be used.
  std::optional<common::Url> url;
  if (slots[4] && !slots[4]->is_null()) {
    auto parsed = reader::read_url(*slots[4]);
    if (!parsed) return std::unexpected(parsed.error());
    url = std::move(*parsed);
  }
  auto signature = read_optional_string(slots[5]);
  if (!signature) return std::unexpected(signature.error());

  if (*pub_date_text) {
    auto date = common::parse_rfc3339(**pub_date_text);
    if (!date) return std::unexpected(std::string(kInvalidPubDate) + date.error());
    release.pub_date = *date;
  }

  // With a map, the top-level url and signature are dropped. Without one both are required, and a
  // missing url is reported first.
  if (*platforms) {
    release.data = std::move(**platforms);
  } else {
    if (!url) return std::unexpected(std::string(kUrlNotSet));
    if (!*signature) return std::unexpected(std::string(kSignatureNotSet));
    release.data = ReleaseManifestPlatform{std::move(*url), std::move(**signature)};
  }
  return release;
}

std::expected<RemoteRelease, std::string> release_from_text(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse. Exactly 2097152 bytes still pass.
  if (body.size() > kManifestMaxBytes)
    return std::unexpected("update metadata larger than " + std::to_string(kManifestMaxBytes) + " bytes");
  auto value = common::read_json_strict(body, {.max_depth = 128, .reject_duplicate_keys = true});
  if (!value) return std::unexpected(value.error());
  return release_from_json(*value);
}

std::optional<ReleaseManifestPlatform> release_platform_for(const RemoteRelease& release, const std::string& target) {
  // A single location answers for whatever target is asked, so the name is not looked at.
  if (auto single = std::get_if<ReleaseManifestPlatform>(&release.data)) return *single;
  const auto& map = std::get<PlatformMap>(release.data);
  auto it = map.find(target);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Json release_to_json(const RemoteRelease& release) {
  Json out = {{"version", common::semver_to_string(release.version)},
              {"notes", release.notes ? Json(*release.notes) : Json(nullptr)},
              {"pub_date", nullptr}};
  // A date that can't be formatted becomes null and does not fail the output.
  if (release.pub_date) {
    auto text = common::format_rfc3339(*release.pub_date);
    out["pub_date"] = text ? Json(*text) : Json(nullptr);
  }
  auto entry = [](const ReleaseManifestPlatform& p) { return Json{{"url", p.url.href}, {"signature", p.signature}}; };
  // The output has either url and signature or platforms at its top level, the two shapes
  // release_from_json tells apart.
  if (auto single = std::get_if<ReleaseManifestPlatform>(&release.data)) {
    out["url"] = single->url.href;
    out["signature"] = single->signature;
  } else {
    Json platforms = Json::object();
    for (const auto& [name, p] : std::get<PlatformMap>(release.data)) platforms[name] = entry(p);
    out["platforms"] = platforms;
  }
  return out;
}

}  // namespace vostrel::update::updater
