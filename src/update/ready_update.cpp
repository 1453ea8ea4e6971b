#include "update/ready_update.hpp"

#include "common/version_text.hpp"
#include "update/settings_vetting.hpp"
#include "update/update_status.hpp"

namespace vostrel::update {

using updater::make_error;
using updater::UpdaterErrorKind;

std::optional<std::string> ReadyUpdate::version() const {
  std::lock_guard lock(mutex_);
  if (!record_) return std::nullopt;
  return record_->update.version;
}

void ReadyUpdate::store(ReadyUpdateRecord record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

std::optional<ReadyUpdateRecord> ReadyUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<ReadyUpdateRecord> out = std::move(record_);
  record_.reset();
  return out;
}

std::expected<RulesVerdict, updater::UpdaterError> apply_ready_update_rules(
    const updater::Update& update, const common::Json& manifest, const common::Path& app_data, const ReadyUpdate& ready,
    const ServiceHoldsUpdate& service_holds_update) {
  // The download location, as the manifest's top-level "url" names it, must pass the URL rules
  //    and be the very location that was chosen.
  const common::Json* url = nullptr;
  if (manifest.is_object()) {
    auto it = manifest.find("url");
    if (it != manifest.end() && it->is_string()) url = &*it;
  }
  if (!url || !update_url_allowed(url->get_ref<const std::string&>(), update.download_url))
    return std::unexpected(make_error(UpdaterErrorKind::Url, "the release's download location is not allowed"));
  // The version names a folder and a record entry.
  if (!common::is_valid_version_text(update.version))
    return std::unexpected(make_error(UpdaterErrorKind::Io, "version"));
  // The same version waits already.
  auto waiting = ready.version();
  if (waiting && *waiting == update.version) return RulesVerdict::NoUpdate;
  // A bad version, or a list that cannot be read.
  if (version_is_bad(read_bad_versions(app_data), update.version)) return RulesVerdict::NoUpdate;
  // The service knows of the waiting update: it stays.
  if (waiting && service_holds_update && service_holds_update()) return RulesVerdict::NoUpdate;
  return RulesVerdict::GoOn;
}

}  // namespace vostrel::update
