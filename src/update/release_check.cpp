/*
 * Asks the configured endpoints for a release manifest and turns the first usable answer into an
 * update record or into no update. check_for_release drives the steps: fetch_release_manifest
 * fills each endpoint's placeholders and collects the answer in a ManifestSink,
 * select_update_target picks the package entry, release_is_newer compares versions and
 * build_update copies everything together. A fresh sink serves each request, and its status tells
 * the fetch loop whether an answer began at all. Failures travel upwards as UpdaterError values;
 * the loop alone decides which of them let the next endpoint have a turn.
 */
#include "update/release_check.hpp"

#include "common/semver.hpp"

namespace vostrel::update {
namespace {

using updater::make_error;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty: it would match at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Collects one manifest answer: the head decides whether the body is read at all.
class ManifestSink final : public HttpSink {
 public:
  std::expected<bool, UpdaterError> head(const HttpHead& head) override {
    // Stored before any check, so that the fetch loop sees a nonzero status even when this head is
    // refused as too large.
    status_ = head.status;
    if (!is_success(head.status) || head.status == 204) return false;
    // This refuses early on the declared length. The length may be absent, so body() counts the
    // received bytes as well.
    if (head.content_length && *head.content_length > updater::kManifestMaxBytes)
      return std::unexpected(make_error(UpdaterErrorKind::Io, kMetadataTooLarge));
    return true;
  }
  std::expected<void, UpdaterError> body(std::string_view piece) override {
    auto appended = append_capped(buffer_, piece, updater::kManifestMaxBytes);
    if (!appended) {
      // Dropping what was collected leaves no half manifest behind in the sink.
      buffer_.clear();
      return std::unexpected(make_error(UpdaterErrorKind::Io, appended.error().message));
    }
    return {};
  }
  long status() const { return status_; }
  const std::string& buffer() const { return buffer_; }

 private:
  long status_ = 0;
  std::string buffer_;
};

}  // namespace

// Turns "1.2.0+7" into "1.2.0%2B7"; a bare '+' in a query is often read as a space. A '%' in the
// input is passed through as it is.
std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    // Where char is signed, bytes from 0x80 up would be negative, fail the range test and give a
    // wrong index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c >= 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string fill_endpoint_template(std::string_view endpoint, const updater::Updater& updater,
                                   const platform::UpdateTarget& platform) {
  const std::string version = percent_encode_version(common::semver_to_string(updater.options.current_version));
  // Without a set target the placeholder gets the bare system name, not the "os-arch" form used to
  // look up manifest entries.
  const std::string target = updater.options.target ? *updater.options.target : std::string(platform.os);
  const std::string& arch = updater.arch;
  const std::string bundle_type(platform.bundle_type);
  std::string text(endpoint);
  // The URL standard writes braces in a path as %7B and %7D but leaves them in a query, so one
  // address can hold both spellings. Each placeholder is therefore replaced in both.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", bundle_type);
  return text;
}

common::IoResult<void> append_capped(std::string& buffer, std::string_view piece, std::size_t cap) {
  // Filling the buffer exactly to the cap is allowed: with a cap of 10 and 8 bytes held, a piece
  // of 2 fits and a piece of 3 is refused whole.
  if (buffer.size() + piece.size() > cap) return common::io_fail(common::IoErrorKind::InvalidData, kMetadataTooLarge);
  buffer.append(piece);
  return {};
}

std::vector<std::string> fallback_target_names(const platform::UpdateTarget& platform) {
  std::string base = std::string(platform.os) + "-" + std::string(platform.arch);
  std::vector<std::string> names;
  // The more specific name goes first because select_update_target takes the first match:
  // "linux-x86_64-deb" would be tried before "linux-x86_64".
  if (platform.installer) names.push_back(base + "-" + std::string(*platform.installer));
  names.push_back(base);
  return names;
}

std::expected<common::Url, UpdaterError> release_url_for_target(const updater::RemoteRelease& release,
                                                                const std::string& target) {
  auto entry = updater::release_platform_for(release, target);
  if (!entry) return std::unexpected(make_error(UpdaterErrorKind::TargetNotFound, target));
  return entry->url;
}

std::expected<std::string, UpdaterError> release_signature_for_target(const updater::RemoteRelease& release,
                                                                      const std::string& target) {
  auto entry = updater::release_platform_for(release, target);
  if (!entry) return std::unexpected(make_error(UpdaterErrorKind::TargetNotFound, target));
  return entry->signature;
}

std::expected<ChosenEntry, UpdaterError> select_update_target(const updater::Updater& updater,
                                                              const updater::RemoteRelease& release,
                                                              const platform::UpdateTarget& platform) {
  // A set target is binding: when the manifest lacks it, the error names that target and the
  // fallback names are not tried.
  if (updater.options.target) {
    const std::string& target = *updater.options.target;
    auto url = release_url_for_target(release, target);
    if (!url) return std::unexpected(url.error());
    auto signature = release_signature_for_target(release, target);
    if (!signature) return std::unexpected(signature.error());
    return ChosenEntry{target, {std::move(*url), std::move(*signature)}};
  }
  auto names = fallback_target_names(platform);
  for (const auto& name : names) {
    auto url = release_url_for_target(release, name);
    auto signature = release_signature_for_target(release, name);
    // An entry counts only with both its URL and its signature. The errors of a failed name are
    // dropped, and the final error lists all the names instead.
    if (url && signature) return ChosenEntry{name, {std::move(*url), std::move(*signature)}};
  }
  return std::unexpected(make_error(UpdaterErrorKind::NoFallbackTarget, updater::format_target_list(names)));
}

bool release_is_newer(const updater::Updater& updater, const updater::RemoteRelease& release) {
  // The first test is for the optional, the second for the callable inside it. The comparator's
  // answer is final, so it may also accept a version that is not higher.
  if (updater.options.version_comparator && *updater.options.version_comparator)
    return (*updater.options.version_comparator)(updater.options.current_version, release);
  return common::semver_compare(release.version, updater.options.current_version) > 0;
}

std::expected<std::variant<NoUpdate, FetchedRelease>, UpdaterError> fetch_release_manifest(
    const updater::Updater& updater, const UpdateNetwork& network) {
  const updater::HeaderMap headers = with_accept_header(updater.options.headers, "application/json");
  const updater::HttpClientBuilder builder =
      update_client_builder(updater.options.settings, updater.options.timeout, updater.options.proxy,
                            updater.options.no_proxy, updater.options.client_step);
  std::optional<UpdaterError> last_error;
  for (const auto& endpoint : updater.endpoints) {
    auto url = common::parse_url(fill_endpoint_template(endpoint.href, updater));
    // An address that does not parse ends the whole check, even if further endpoints are
    // configured.
    if (!url) return std::unexpected(make_error(UpdaterErrorKind::Url, url.error()));
    ManifestSink sink;
    auto sent = update_http_get(url->href, headers, builder, network, sink);
    if (!sent) {
      // Only an answer that never came is passed over; a manifest that was too large or cut off
      // ends the check.
      if (sink.status() != 0) return std::unexpected(sent.error());
      last_error = sent.error();
      continue;
    }
    // Such an answer is skipped without recording an error, so if every endpoint answers 404 the
    // check ends in NoValidRelease.
    if (!is_success(sink.status())) continue;
    // This has to come before the parse: the sink declines the body of a 204, and an empty buffer
    // is not JSON.
    if (sink.status() == 204) return NoUpdate{};
    auto value = common::read_json_strict(sink.buffer(), {.max_depth = 128, .reject_duplicate_keys = true});
    // Text that is not acceptable JSON ends the check here, while sound JSON that does not
    // describe a release only moves on to the next endpoint.
    if (!value) return std::unexpected(make_error(UpdaterErrorKind::Json, value.error()));
    auto release = updater::release_from_json(*value);
    if (!release) {
      last_error = make_error(UpdaterErrorKind::Json, release.error());
      continue;
    }
    return FetchedRelease{std::move(*release), std::move(*value)};
  }
  // The latest recorded error wins; an endpoint skipped for its status does not clear it.
  if (last_error) return std::unexpected(*last_error);
  return std::unexpected(make_error(UpdaterErrorKind::NoValidRelease));
}

updater::Update build_update(const updater::Updater& updater, const FetchedRelease& fetched,
                             const ChosenEntry& chosen) {
  const updater::UpdaterOptions& o = updater.options;
  updater::Update update;
  update.settings = o.settings;
  update.app_name = o.app_name;
  update.current_version = common::semver_to_string(o.current_version);
  update.version = common::semver_to_string(fetched.release.version);
  update.target = chosen.target;
  update.date = fetched.release.pub_date;
  update.notes = fetched.release.notes;
  update.download_url = chosen.entry.url;
  update.signature = chosen.entry.signature;
  update.raw_json = fetched.manifest;
  // These are the configured headers, without the Accept value that was added for the manifest
  // request.
  update.headers = o.headers;
  update.timeout = std::nullopt;  // the download has no total limit
  update.proxy = o.proxy;
  update.no_proxy = o.no_proxy;
  update.client_step = o.client_step;
  update.executable_args = o.executable_args;
  update.installer_args = o.installer_args;
  update.before_exit = o.before_exit;
  return update;
}

std::expected<std::variant<NoUpdate, FoundUpdate>, UpdaterError> check_for_release(const updater::Updater& updater,
                                                                                   const UpdateNetwork& network) {
  auto fetched = fetch_release_manifest(updater, network);
  if (!fetched) return std::unexpected(fetched.error());
  if (std::holds_alternative<NoUpdate>(*fetched)) return NoUpdate{};
  auto& found = std::get<FetchedRelease>(*fetched);
  // The entry is chosen whether or not the release is newer: a manifest without one fails.
  auto chosen = select_update_target(updater, found.release);
  if (!chosen) return std::unexpected(chosen.error());
  if (!release_is_newer(updater, found.release)) return NoUpdate{};
  // The record is built first because it copies the manifest into raw_json; the next line moves
  // the manifest away.
  updater::Update update = build_update(updater, found, *chosen);
  return FoundUpdate{std::move(update), std::move(found.manifest)};
}

}  // namespace vostrel::update
