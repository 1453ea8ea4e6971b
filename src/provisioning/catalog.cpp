/*
 * Turns catalog text into a checked TrustedCatalog, or into the first error met. The text passes a
 * strict JSON read, each artifact element is copied out with only its member types checked, the
 * whole list is then judged for values and duplicates, and last the optional runtime pins are
 * read. The lookup helpers at the end work on a finished catalog and check nothing themselves.
 * Nothing is kept between calls.
 */
#include "provisioning/catalog.hpp"

#include <array>
#include <utility>

#include "common/json.hpp"
#include "common/url.hpp"
#include "common/white_space.hpp"

namespace vostrel::provisioning {
namespace {

using common::invalid_input;
using common::IoErrorKind;
using common::Json;

constexpr std::array<std::string_view, 4> kTargets = {kTargetWinX64, kTargetLinuxX64, kTargetDarwinX64,
                                                      kTargetDarwinArm64};

// Compares plain ASCII ranges, so the locale has no say: "runtime-1" passes, "runtime_1" and the
// empty id do not.
bool is_id_text(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A string member, or "missing <name>".
common::IoResult<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return invalid_input(std::string("missing ") + name);
  return it->get<std::string>();
}

// Checks only that the members exist with the right type; their values are judged later by
// check_prerequisite_list. The members are read in a fixed order, so an element lacking both url
// and license reports "missing url".
common::IoResult<PrerequisiteArtifact> read_artifact(const Json& element) {
  if (!element.is_object()) return invalid_input(kMsgMissingId);
  PrerequisiteArtifact a;
  auto id = string_member(element, "id");
  if (!id) return std::unexpected(id.error());
  a.id = std::move(*id);
  auto target = string_member(element, "target");
  if (!target) return std::unexpected(target.error());
  a.target = std::move(*target);
  auto url = string_member(element, "url");
  if (!url) return std::unexpected(url.error());
  a.url = std::move(*url);
  // Only a JSON integer that is not negative: the reader keeps 1.5, 1e3 and huge values as floats.
  auto size = element.find("size");
  if (size == element.end() || !size->is_number_unsigned()) {
    // A non-negative number held as a signed integer is accepted as well; -1 and a missing member
    // end in the error below. Zero passes here and is refused by the range check later.
    if (size != element.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      a.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    } else {
      return invalid_input(kMsgMissingSize);
    }
  } else {
    a.size = size->get<std::uint64_t>();
  }
  auto sha = string_member(element, "sha256");
  if (!sha) return std::unexpected(sha.error());
  a.sha256 = std::move(*sha);
  auto license = string_member(element, "license");
  if (!license) return std::unexpected(license.error());
  a.license = std::move(*license);
  return a;
}

// The member's digest when it is a string of 64 lower-case hex digits.
std::optional<std::string> pin_digest(const Json& value, const char* name) {
  // Absent, not a string and malformed all give none, since the caller has one error for the
  // three.
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (!is_lower_hex_digest(text)) return std::nullopt;
  return text;
}

}  // namespace

// The download code uses the digest as a file name, so this check also keeps separators and dots
// out of that path.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_known_target(std::string_view text) {
  for (auto t : kTargets) {
    if (t == text) return true;
  }
  return false;
}

common::IoResult<void> check_prerequisite_artifact(const PrerequisiteArtifact& artifact) {
  // Parsed first, so a URL that cannot be parsed reports the parser's own message even when the id
  // is bad too; the later faults share one message.
  auto url = common::parse_url(artifact.url);
  if (!url) return invalid_input(url.error());
  if (!is_id_text(artifact.id)) return invalid_input(kMsgInvalidArtifact);
  if (!is_known_target(artifact.target)) return invalid_input(kMsgInvalidArtifact);
  if (url->scheme() != "https" || url->hostname.empty() || !url->username.empty() || !url->password.empty() ||
      url->has_query || url->has_fragment) {
    return invalid_input(kMsgInvalidArtifact);
  }
  // 2147483648 is accepted and 2147483649 refused. The lower bound matters to the download too,
  // where the last byte is computed as size - 1.
  if (artifact.size < 1 || artifact.size > kMaxArtifactSize) return invalid_input(kMsgInvalidArtifact);
  if (!is_lower_hex_digest(artifact.sha256)) return invalid_input(kMsgInvalidArtifact);
  if (!common::has_non_white_space(artifact.license)) return invalid_input(kMsgInvalidArtifact);
  return {};
}

common::IoResult<TrustedCatalog> check_prerequisite_list(std::vector<PrerequisiteArtifact> artifacts) {
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (auto ok = check_prerequisite_artifact(artifacts[i]); !ok) return std::unexpected(ok.error());
    // Compares with the earlier entries only, so each pair is met once: "runtime-a" for win-x64
    // and for linux-x64 may stand together, a second "runtime-a" for linux-x64 may not.
    for (std::size_t j = 0; j < i; ++j) {
      if (artifacts[j].id == artifacts[i].id && artifacts[j].target == artifacts[i].target) {
        return invalid_input(kMsgDuplicateTarget);
      }
    }
  }
  TrustedCatalog catalog;
  catalog.artifacts = std::move(artifacts);
  return catalog;
}

common::IoResult<TrustedCatalog> read_trusted_catalog(std::string_view text) {
  auto doc = common::read_json_strict(text);
  if (!doc) return invalid_input(doc.error());
  if (!doc->is_object()) return invalid_input(kMsgMissingArtifacts);
  auto arts = doc->find("artifacts");
  if (arts == doc->end() || !arts->is_array()) return invalid_input(kMsgMissingArtifacts);

  std::vector<PrerequisiteArtifact> list;
  list.reserve(arts->size());
  for (const auto& element : *arts) {
    auto a = read_artifact(element);
    if (!a) return std::unexpected(a.error());
    list.push_back(std::move(*a));
  }
  auto catalog = check_prerequisite_list(std::move(list));
  if (!catalog) return catalog;

  auto runtime = doc->find("runtime");
  // Pins are optional: without the member the catalog is valid and find_runtime_pin returns null
  // for every target.
  if (runtime == doc->end()) return catalog;
  if (!runtime->is_object()) return invalid_input(kMsgInvalidRuntimePins);
  // Object members come out in ascending byte order of their names.
  for (auto it = runtime->begin(); it != runtime->end(); ++it) {
    if (!is_known_target(it.key())) return invalid_input(kMsgInvalidRuntimeTarget);
    RuntimePin pin;
    pin.target = it.key();
    const Json& value = it.value();
    if (!value.is_object()) return invalid_input(kMsgInvalidRuntimePins);
    auto bundle = pin_digest(value, "bundleSha256");
    auto manifest = pin_digest(value, "sourceManifestSha256");
    if (!bundle || !manifest) return invalid_input(kMsgInvalidRuntimePins);
    pin.bundleSha256 = std::move(*bundle);
    pin.sourceManifestSha256 = std::move(*manifest);
    catalog->runtime.push_back(std::move(pin));
  }
  return catalog;
}

common::IoResult<TrustedCatalog> read_builtin_catalog() { return read_trusted_catalog(builtin_catalog_text()); }

// The pointer leads into the catalog's own vector, so it holds only while the catalog lives and
// that vector is not changed; null means no match.
const PrerequisiteArtifact* find_artifact(const TrustedCatalog& catalog, std::string_view id, std::string_view target) {
  for (const auto& a : catalog.artifacts) {
    if (a.id == id && a.target == target) return &a;
  }
  return nullptr;
}

const RuntimePin* find_runtime_pin(const TrustedCatalog& catalog, std::string_view target) {
  for (const auto& p : catalog.runtime) {
    if (p.target == target) return &p;
  }
  return nullptr;
}

// Returns copies, so the list may outlive the catalog; it is empty when the target has no such
// part.
std::vector<PrerequisiteArtifact> runtime_archive_parts(const TrustedCatalog& catalog, std::string_view target) {
  std::vector<PrerequisiteArtifact> parts;
  for (const auto& a : catalog.artifacts) {
    if (a.target == target && a.id.starts_with("runtime-")) parts.push_back(a);
  }
  return parts;
}

// A pin from read_trusted_catalog has 64 digits, so the first half is taken.
std::string runtime_folder_name(const RuntimePin& pin) { return "runtime-" + pin.sourceManifestSha256.substr(0, 32); }

}  // namespace vostrel::provisioning
