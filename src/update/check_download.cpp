#include "update/check_download.hpp"

#include "common/crypto.hpp"
#include "common/file_mapping.hpp"
#include "common/http_status.hpp"
#include "update/minisign.hpp"
#include "update/staging.hpp"

namespace vostrel::update {
namespace {

using updater::make_error;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

std::unexpected<UpdaterError> io_error(const common::IoError& error) {
  return std::unexpected(make_error(UpdaterErrorKind::Io, error.message));
}

// Streams the package: every piece goes to the staging file, the SHA-256 and the signature check
// as it arrives.
class PackageSink final : public HttpSink {
 public:
  PackageSink(StagingWrite& staging, MinisignCheck& signature, std::uint64_t cap)
      : staging_(staging), signature_(signature), cap_(cap) {}

  std::expected<bool, UpdaterError> head(const HttpHead& head) override {
    if (head.status < 200 || head.status > 299) return std::unexpected(download_status_error(head.status));
    if (head.content_length && *head.content_length > cap_)
      return std::unexpected(make_error(UpdaterErrorKind::Io, kPackageTooLarge));
    return true;
  }
  std::expected<void, UpdaterError> body(std::string_view piece) override {
    if (piece.size() > cap_ - received_) return std::unexpected(make_error(UpdaterErrorKind::Io, kPackageTooLarge));
    received_ += piece.size();
    if (auto written = staging_.write(piece); !written) return io_error(written.error());
    sha_.update(piece);
    signature_.update(piece);
    return {};
  }
  common::Sha256Digest digest() { return sha_.finish(); }

 private:
  StagingWrite& staging_;
  MinisignCheck& signature_;
  std::uint64_t cap_;
  std::uint64_t received_ = 0;
  common::Sha256 sha_;
};

// A legacy signature covers the package itself: it is read back from the staging file through a
// read-only mapping, so it is never copied onto the heap.
std::expected<void, UpdaterError> check_legacy_signature(const MinisignCheck& check, const StagingWrite& staging) {
  auto mapped = common::FileMapping::map_read_only(staging.fd());
  if (!mapped) return io_error(mapped.error());
  return check.finish_legacy(mapped->bytes());
}

}  // namespace

UpdaterError download_status_error(long status) {
  auto phrase = common::http_reason_phrase(static_cast<int>(status));
  return make_error(UpdaterErrorKind::Network, "Download request failed with status: " + std::to_string(status) + " " +
                                                   std::string(phrase ? *phrase : "<unknown status code>"));
}

std::expected<ReadyUpdateRecord, UpdaterError> download_and_stage(const updater::Update& update,
                                                                  const common::Path& app_data,
                                                                  const CheckEnvironment& env) {
  // The key and the signature are read, and the signature's key id and trusted comment checked,
  // before anything is downloaded: a package that can never pass is not fetched.
  auto key_file = decode_base64_text(update.settings.pubkey);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = signature_key_decode(*key_file);
  if (!key) return std::unexpected(key.error());
  auto sig_file = decode_base64_text(update.signature);
  if (!sig_file) return std::unexpected(sig_file.error());
  auto sig = signature_decode(*sig_file);
  if (!sig) return std::unexpected(sig.error());
  auto check = MinisignCheck::start(*key, *sig);
  if (!check) return std::unexpected(check.error());

  // A failure from here on abandons the write: the temporary file goes, and the version's folder
  // when this check made it; what waited before stays as it was.
  auto staging = StagingWrite::begin(app_data, update.version);
  if (!staging) return io_error(staging.error());

  const updater::HeaderMap headers = with_accept_header(update.headers, "application/octet-stream");
  const updater::HttpClientBuilder builder =
      update_client_builder(update.settings, update.timeout, update.proxy, update.no_proxy, update.client_step);
  PackageSink sink(*staging, *check, env.package_cap);
  if (auto got = update_http_get(update.download_url.href, headers, builder, env.network, sink); !got)
    return std::unexpected(got.error());

  if (check->kind() == MinisignKind::Legacy) {
    if (auto verified = check_legacy_signature(*check, *staging); !verified) return std::unexpected(verified.error());
  } else if (auto verified = check->finish_prehashed(); !verified) {
    return std::unexpected(verified.error());
  }
  common::Sha256Digest digest = sink.digest();
  auto path = staging->commit();
  if (!path) return io_error(path.error());
  return ReadyUpdateRecord{update, std::move(*path), digest};
}

CheckOutcome check_and_download_update(const updater::Updater& updater, const common::Path& app_data,
                                       const CheckEnvironment& env) {
  auto found = check_for_release(updater, env.network);
  if (!found) return found.error();
  if (std::holds_alternative<NoUpdate>(*found)) return NoUpdate{};
  auto& release = std::get<FoundUpdate>(*found);
  static const ReadyUpdate nothing_waits;
  auto verdict = apply_ready_update_rules(release.update, release.manifest, app_data,
                                          env.ready ? *env.ready : nothing_waits, env.service_holds_update);
  if (!verdict) return verdict.error();
  if (*verdict == RulesVerdict::NoUpdate) return NoUpdate{};
  auto staged = download_and_stage(release.update, app_data, env);
  if (!staged) return staged.error();
  return std::move(*staged);
}

}  // namespace vostrel::update
